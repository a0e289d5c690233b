"""Captures the host that serves this process, simulated or real, into a simulator profile, so a
bug report can carry a host and the simulator can replay it."""

from __future__ import annotations

import datetime
import json
from typing import Any

FORMAT = 1


def _version(version) -> dict:
    return {
        "major": version.major,
        "minor": version.minor,
        "patch": version.patch,
        "metadata": version.metadata,
    }


def _stand_ins(index: int) -> dict:
    """Stable replacements of what identifies a card: the same card position always gets the
    same ones, so two captures of a host still compare."""
    return {
        "serial": f"ANON-{index:04d}",
        "uuid": f"00000000-0000-4000-8000-{index:012x}",
        "bdf": f"0000:{(index + 1) & 0xFF:02x}:00.0",
    }


def _groups(cards: int, accessible) -> list:
    """P2P access as groups: its components when it is an equivalence, else one group per pair."""
    component = list(range(cards))
    for i in range(cards):
        for j in range(cards):
            if accessible(i, j) and component[j] != component[i]:
                old, new = component[j], component[i]
                component = [new if c == old else c for c in component]
    members: dict[int, list[int]] = {}
    for i, c in enumerate(component):
        members.setdefault(c, []).append(i)
    exact = all(
        accessible(i, j) == (component[i] == component[j])
        for i in range(cards)
        for j in range(cards)
    )
    if exact:
        return [group for group in members.values() if len(group) > 1]
    return [[i, j] for i in range(cards) for j in range(i + 1, cards) if accessible(i, j)]


def _telemetry(status) -> dict:
    """The card's current readings as a constant load the simulator reproduces."""
    load = (status.mean_utilization or 0.0) / 100.0
    # The simulator warms the ambient reading by 1.5 C at full load, and puts the idle peak 12 C
    # above that reading.
    ambient = status.ambient_c - 1.5 * load
    idle = status.ambient_c + 12.0
    telemetry: dict[str, Any] = {
        "model": "constant",
        "utilization": round(load * 100.0, 3),
        "power_w": [round(status.power_w, 3), round(status.power_w, 3)],
        "ambient_c": round(ambient, 3),
        "memory_mhz": max(100, status.memory_mhz),
    }
    if status.mean_core_mhz:
        telemetry["core_mhz"] = max(100, round(status.mean_core_mhz))
    # The peak temperature over the idle one grows with the load.
    if load > 0 and status.soc_peak_c > idle:
        telemetry["peak_c"] = round(idle + (status.soc_peak_c - idle) / load, 3)
    return telemetry


def capture(anonymize: bool = False) -> dict:
    """A profile of the host serving this process: driver, identities, device files, topology
    and current readings. Initialises the module."""
    from corvane_smi_cli import snapshot
    from corvane_smi_tools.library import serving

    host = snapshot.open_host()
    served_by = serving()
    cards = []
    everything = frozenset(snapshot.GROUPS)
    for card in host.cards:
        status = snapshot.read_status(card, everything)
        files = snapshot.read_device_files(card)
        if status.error is not None or isinstance(files, str):
            # A profile replays whole cards; one that cannot be read cannot be replayed.
            raise RuntimeError(f"card {card.index} cannot be read: {status.error or files}")
        entry: dict[str, Any] = {
            "arch": status.arch,
            "name": status.name,
            "serial": status.serial,
            "uuid": status.uuid,
            "bdf": status.bdf,
            "numa_node": status.numa_node,
            "device_major": status.pci_major,
            "device_minor": status.pci_minor,
            "firmware": _version(status.firmware),
            "tolm": _version(status.tolm),
            "pe_count": status.core_num,
            "device_files": [
                {"path": f.path, "cores": [min(f.cores), max(f.cores)]} for f in files if f.cores
            ],
            "telemetry": _telemetry(status),
        }
        if anonymize:
            entry.update(_stand_ins(card.index))
        if not status.alive:
            entry["faults"] = [{"kind": "liveness_lost"}]
        cards.append(entry)

    links = snapshot.read_links(host.cards)
    failed = next((link for link in links if link.error is not None), None)
    if failed is not None:
        raise RuntimeError(f"cards {failed.source} and {failed.target}: {failed.error}")
    count = len(host.cards)
    kind = {(link.source, link.target): link.link_type.lower() for link in links}
    p2p = {(link.source, link.target): link.p2p_accessible for link in links}
    pairs = [(i, j) for i in range(count) for j in range(i + 1, count)]
    names = [kind[pair] for pair in pairs]
    topology: dict[str, Any] = {}
    if names:
        common = max(set(names), key=names.count)
        topology["default_link"] = common
        topology["links"] = [
            {"cards": [i, j], "link": kind[(i, j)]} for i, j in pairs if kind[(i, j)] != common
        ]
    topology["p2p_groups"] = _groups(count, lambda i, j: i == j or p2p[(i, j)])

    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    origin = "the simulator" if served_by.simulated else "a host with cards"
    return {
        "format": FORMAT,
        "description": f"Captured from {origin} ({count} cards) at {now.isoformat()}"
        + (", anonymized" if anonymize else ""),
        "captured": {
            "from": served_by.describe(),
            "simulated": served_by.simulated,
            "at": now.isoformat(),
            "anonymized": anonymize,
        },
        "driver": _version(host.driver),
        "cards": cards,
        "topology": topology,
    }


def dumps(profile: dict) -> str:
    return json.dumps(profile, indent=2, ensure_ascii=False) + "\n"
