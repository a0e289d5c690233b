"""corvane-smi: show and manage Corvane NPU cards from the command line.

Views: the overview (no command), ``info``, ``topo`` and ``watch``; ``set-governor`` changes a
card's governor profile. ``--json`` makes any view print one JSON document (``watch``: one per
line); ``-d/--device INDEX`` limits a view to some cards. docs/cli.md describes every field.

JSON documents, schema 1. Every document has::

    schema   1; raised when a change would break a reader
    view     "overview" | "info" | "topo" | "set-governor"
    version  version of corvane-smi and corvane_smi_py
    time     when the cards were read, ISO 8601 with UTC offset
    driver   {major, minor, patch, metadata, text}

and then, by view:

overview
    devices: [{index, name, arch, bdf, alive, governor, temperature_c: {soc_peak, ambient},
    power_w, utilization_percent (mean of the PEs), core_frequency_mhz (mean of the PEs),
    memory_frequency_mhz, cores: {available, occupied}, pe_status: [{core, status}],
    pe_utilization: [{core, time_window_ms, percent}], pe_frequency: [{core, mhz}],
    pe_performance_counters: [{core, timestamp, cycle_count, task_execution_cycle}]}],
    totals: {cards, cores_available, cores_occupied}
info
    devices: [{index, name, arch, core_num, numa_node, serial, uuid, bdf, pci_major, pci_minor,
    firmware_version, tolm_version (both like driver), device_files: [{path, cores}]}]
topo
    devices: [{index, name, bdf}], links: [{from, to, link_type, p2p_accessible}] for every
    ordered pair of the shown cards, the card with itself included
set-governor
    device: {index, name, bdf}, requested, previous, governor (read back), applied

``index`` is the card's position in ``list_devices()``, the number ``-d`` takes. Enumerations are
the module's ``str()`` of them (arch ``"kivo_max"``, governor ``"PowerSave"``, link type
``"Interconnect"``, status ``"available"``). A reading that is NaN or infinite is ``null``, as
is a mean over no PEs.
"""
