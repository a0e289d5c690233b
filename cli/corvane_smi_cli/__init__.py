"""corvane-smi: show and manage Corvane NPU cards from the command line.

The overview (no command), ``info``, ``topo``, ``watch``, ``log`` (``dmon``), ``set-governor``
and ``version``; the table of commands and options is in commands.py. docs/cli.md describes every
command, option, field, JSON document and exit status.

Modules: commands (the command line), views (each command's work), fields (the per-card values,
one name each), render (text), live (watch on a terminal), jsondoc (JSON). The cards are read, and
chosen, as every tool reads and chooses them: corvane_smi_tools.reading and .selectors.
"""
