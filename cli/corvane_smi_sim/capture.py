"""Captures the host that serves this process, simulated or real, into a simulator profile, so a
bug report can carry a host and the simulator can replay it."""

from __future__ import annotations

import datetime
import json
from typing import Any, Optional

from corvane_smi_tools.reading import VALUES, CardReading, open_host, read_pairs

FORMAT = 1
# Everything a profile replays of a card: its state and its device files.
CAPTURED = (
    "device_info",
    "liveness",
    "device_temperature",
    "power_consumption",
    "core_utilization",
    "core_frequency",
    "memory_frequency",
    "device_files",
)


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


def _mean(entries, place: int) -> Optional[float]:
    return sum(entry[place] for entry in entries) / len(entries) if entries else None


def _telemetry(card: CardReading) -> dict:
    """The card's current readings as a constant load the simulator reproduces."""
    soc_peak, ambient_c = card.results["device_temperature"]
    power = card.results["power_consumption"]
    usage = card.results["core_utilization"]
    load = (_mean(usage, VALUES["utilization"].place) or 0.0) / 100.0
    # The simulator warms the ambient reading by 1.5 C at full load, and puts the idle peak 12 C
    # above that reading.
    ambient = ambient_c - 1.5 * load
    idle = ambient_c + 12.0
    telemetry: dict[str, Any] = {
        "model": "constant",
        "utilization": round(load * 100.0, 3),
        "power_w": [round(power, 3), round(power, 3)],
        "ambient_c": round(ambient, 3),
        "memory_mhz": max(100, card.results["memory_frequency"]),
    }
    core_mhz = _mean(card.results["core_frequency"], VALUES["frequency"].place)
    if core_mhz:
        telemetry["core_mhz"] = max(100, round(core_mhz))
    # The peak temperature over the idle one grows with the load.
    if load > 0 and soc_peak > idle:
        telemetry["peak_c"] = round(idle + (soc_peak - idle) / load, 3)
    return telemetry


def _failure(card: CardReading) -> Optional[str]:
    """What kept the card from being read, naming the queries that failed."""
    if not card.errors:
        return None
    return "; ".join(f"{error.query}: {error.text}" for error in card.errors.values())


def capture(anonymize: bool = False) -> dict:
    """A profile of the host serving this process: driver, identities, device files, topology
    and current readings. Initialises the module."""
    from corvane_smi_tools.library import serving

    host = open_host()
    served_by = serving()
    cards = []
    for listed in host.cards:
        card = listed.read(CAPTURED)
        failed = _failure(card)
        if failed is not None:
            # A profile replays whole cards; one that cannot be read cannot be replayed.
            raise RuntimeError(f"card {card.index} cannot be read: {failed}")
        identity = card.identity
        assert identity is not None
        entry: dict[str, Any] = {
            "arch": identity.arch,
            "name": identity.name,
            "serial": identity.serial,
            "uuid": identity.uuid,
            "bdf": identity.bdf,
            "numa_node": identity.numa_node,
            "device_major": identity.device_major,
            "device_minor": identity.device_minor,
            "firmware": _version(identity.firmware_version),
            "tolm": _version(identity.tolm_version),
            "pe_count": identity.core_num,
            "device_files": [
                {"path": path, "cores": [min(cores), max(cores)]}
                for path, cores in card.results["device_files"]
                if cores
            ],
            "telemetry": _telemetry(card),
        }
        if anonymize:
            entry.update(_stand_ins(card.index))
        if not card.results["liveness"]:
            entry["faults"] = [{"kind": "liveness_lost"}]
        cards.append(entry)

    links = read_pairs([(card.index, card.device) for card in host.cards])
    failed_link = next((link for link in links if link.errors), None)
    if failed_link is not None:
        said = "; ".join(f"{e.query}: {e.text}" for e in failed_link.errors.values())
        raise RuntimeError(f"cards {failed_link.source} and {failed_link.target}: {said}")
    count = len(host.cards)
    link_type, p2p_value = VALUES["link_type"], VALUES["p2p_accessible"]
    kind = {(link.source, link.target): link.get(link_type).lower() for link in links}
    p2p = {(link.source, link.target): link.get(p2p_value) for link in links}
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
