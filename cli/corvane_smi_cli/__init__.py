"""corvane-smi: show and manage Corvane NPU cards from the command line.

The overview (no command), ``info``, ``topo``, ``watch``, ``log`` (``dmon``), ``set-governor``
and ``version``; the table of commands and options is in commands.py. docs/cli.md describes every
command, option, field, JSON document and exit status.

Modules: commands (the command line), views (each command's work), snapshot (every call into
corvane_smi_py), fields (the per-card values, one name each), render (text), live (watch on a
terminal), jsondoc (JSON). The card selectors are shared with the other tools in
corvane_smi_tools.selectors.
"""
