"""A fault rehearsal from end to end: the shipped scenario fleet-faults played by the exporter,
scraped on loopback by Debian's Prometheus evaluating the shipped alert rules, unchanged; what
fires is asked of Prometheus's HTTP API. It takes a little over a minute, so it runs only when
asked: CORVANE_SMI_REHEARSAL=1 (tests/run_all.sh asks where Prometheus is installed)."""

import json
import os
import re
import time

import pytest
import yaml
from exporter_support import ROOT, Child, PrometheusServer, child_env, find_tool

ASK = "CORVANE_SMI_REHEARSAL"
asked = pytest.mark.skipif(
    os.environ.get(ASK) != "1",
    reason=f"the alert rehearsal takes about 70 s: set {ASK}=1 to run it (tests/run_all.sh "
    "does where Prometheus is installed)",
)

PROFILE = "fleet-faults"
RULES = ROOT / "deploy" / "prometheus" / "corvane-smi-alerts.yml"
# The card each card-level alert must be raised for while the scenario's faults last, and labels
# it must carry besides the card's own.
RAISED = {
    "CorvaneCardHot": (1, {"sensor": "soc_peak"}),
    "CorvaneCardNotAlive": (2, {}),
    "CorvaneCardDisappeared": (3, {}),
    "CorvaneQueryErrors": (4, {"query": "power_consumption"}),
}
# Alerts on the exporter and the library, which the scenario never faults: the promtool unit
# tests cover them. Here none may fire.
NOT_RAISED = {"CorvaneExporterDown", "CorvaneExporterSeriesAbsent", "CorvaneLibraryDown"}
# The runbook's promise: the alert resolves once the card is listed again, its range window
# notwithstanding.
RESOLVES_ON_RETURN = {"CorvaneCardDisappeared"}
# Functions whose result has none of their argument's labels.
LABELLESS = {"absent", "absent_over_time", "scalar", "vector", "time", "count_scalar"}
POLL = 0.5  # seconds between two looks at the alerts
NO_PARSER = "needs promql-parser, which the test extra installs from Python 3.10 on"


def scenario():
    """(time scale, first second of the faults, second they all end) of the shipped profile."""
    text = (ROOT / "simulator" / "profiles" / f"{PROFILE}.json").read_text()
    profile = json.loads(re.sub(r"(?m)^\s*//.*$", "", text))
    faults = [fault for card in profile["cards"] for fault in card.get("faults", [])]
    return (
        profile["time_scale"],
        min(fault["from_s"] for fault in faults),
        max(fault["until_s"] for fault in faults),
    )


def rules():
    return [
        rule for group in yaml.safe_load(RULES.read_text())["groups"] for rule in group["rules"]
    ]


def selectors(expression):
    """[(series selector, labels the rule needs its series to carry)] of a rule's expression:
    the selector's own matchers, and the labels its enclosing aggregations group by and its
    binary operations match on (or take with group_left/group_right)."""
    import promql_parser as promql

    found = []

    def visit(node, needed):
        if isinstance(node, promql.VectorSelector):
            found.append((node, needed))
        elif isinstance(node, promql.MatrixSelector):
            visit(node.vector_selector, needed)
        elif isinstance(node, (promql.ParenExpr, promql.UnaryExpr, promql.SubqueryExpr)):
            visit(node.expr, needed)
        elif isinstance(node, promql.Call):
            inner = frozenset() if node.func.name in LABELLESS else needed
            for argument in node.args:
                visit(argument, inner)
        elif isinstance(node, promql.AggregateExpr):
            modifier = node.modifier
            if modifier is None:
                inner = frozenset()
            elif modifier.type == promql.AggModifierType.By:
                inner = frozenset(modifier.labels)
            else:
                inner = needed - set(modifier.labels)
            visit(node.expr, inner)
            if node.param is not None:
                visit(node.param, frozenset())
        elif isinstance(node, promql.BinaryExpr):
            modifier = node.modifier
            matching = modifier.matching if modifier is not None else None
            on = frozenset(
                matching.labels
                if matching is not None and matching.type == promql.LabelModifierType.Include
                else ()
            )
            taken = frozenset(modifier.group_labels or ()) if modifier is not None else frozenset()
            if str(node.op) == "or":
                left = right = needed | on
            elif modifier is not None and modifier.card == promql.VectorMatchCardinality.OneToMany:
                left, right = on | taken, needed | on
            else:
                left, right = needed | on, on | taken
            visit(node.lhs, left)
            visit(node.rhs, right)

    visit(promql.parse(expression), frozenset())
    return found


def has_range_window(expression):
    import promql_parser as promql

    ranged = []
    promql.walk(
        promql.parse(expression),
        lambda node, *_: ranged.append(
            isinstance(node, (promql.MatrixSelector, promql.SubqueryExpr))
        ),
    )
    return any(ranged)


def test_the_parser_finds_the_labels_a_rule_needs():
    """The extraction the rehearsal relies on, on an expression of every kind it walks."""
    pytest.importorskip("promql_parser", reason=NO_PARSER)
    found = selectors(
        'sum by (a) (rate(x{k="v"}[5m])) * on (a) group_left (n) y'
        " unless on (a) absent(z) or max_over_time(w[1h]) > 1"
    )
    needs = {str(node).replace("{}", ""): set(labels) for node, labels in found}
    assert needs == {'x{k="v"}': {"a"}, "y": {"a", "n"}, "z": set(), "w": set()}


@pytest.fixture
def rehearsal(smi, tmp_path):
    """The exporter on the scenario, with a state file of its own so that the scenario's time
    starts with it, and Prometheus scraping it with the shipped rules. Yields (exporter,
    Prometheus, the time.monotonic() bounds of the scenario's start)."""
    pytest.importorskip("promql_parser", reason=NO_PARSER)
    binary = find_tool("prometheus")
    before = time.monotonic()
    exporter = Child(
        ["--listen", "127.0.0.1:0", "--simulator"],
        child_env(
            smi.__file__,
            CORVANE_SMI_SIM_PROFILE=PROFILE,
            CORVANE_SMI_SIM_STATE=tmp_path / "simulator-state",
        ),
    )
    # The exporter's first init() made the state file, so the scenario started in between.
    after = time.monotonic()
    server = None
    try:
        server = PrometheusServer(binary, tmp_path, f"127.0.0.1:{exporter.port}", rules=[RULES])
        yield exporter, server, (before, after)
    finally:
        if server is not None:
            server.stop()
        exporter.stop()


def _key(alert):
    labels = alert["labels"]
    return (labels["alertname"], labels.get("uuid") or f"card {labels.get('card', '')}")


@asked
def test_the_shipped_rules_fire_and_resolve_on_the_real_exporter(rehearsal):
    exporter, server, (started_after, started_before) = rehearsal
    scale, faults_from, faults_until = scenario()
    begin = started_after + faults_from / scale  # no fault before
    end = started_after + faults_until / scale  # every fault has ended by then
    surely_faulty = (started_before + faults_from / scale, end)
    since = time.time() - 5  # for the series asked about at the end
    names = {rule["alert"] for rule in rules()}
    assert names == RAISED.keys() | NOT_RAISED, "a rule that the rehearsal does not cover"

    # Sound cards: wait for the first scrape and an evaluation after it (Prometheus may have
    # evaluated once before its first scrape), then no alert until the faults begin.
    deadline = time.monotonic() + 30
    while len(server.query('corvane_smi_card_info{job="corvane"}')) < 6 or server.alerts():
        assert time.monotonic() < min(deadline, begin), (
            f"no quiet start before the faults: {server.alerts()}\n{exporter.lines}"
        )
        time.sleep(POLL)
    uuids = {
        int(item["metric"]["card"]): item["metric"]["uuid"]
        for item in server.query("corvane_smi_card_info")
    }
    quiet = 0
    while time.monotonic() < begin - POLL:
        assert server.alerts() == [], "an alert before any fault"
        quiet += 1
        time.sleep(POLL)
    assert quiet >= 3, "the machine was too slow to watch the sound cards before the faults"

    # The faults: every card-level alert is raised, pending or firing, for its card alone.
    while time.monotonic() < surely_faulty[0]:
        time.sleep(POLL)
    seen = {}
    while time.monotonic() < surely_faulty[1]:
        for alert in server.alerts():
            assert alert["state"] in ("pending", "firing"), alert
            seen.setdefault(_key(alert), alert)
        time.sleep(POLL)
    for name, (card, labels) in RAISED.items():
        alert = seen.get((name, uuids[card]))
        assert alert is not None, f"{name} was not raised for card {card}: {sorted(seen)}"
        assert labels.items() <= alert["labels"].items(), alert
    faulty = {uuids[card] for card, _ in RAISED.values()}
    faulty |= {f"card {card}" for card, _ in RAISED.values()}
    assert {name for name, _ in seen} <= RAISED.keys(), sorted(seen)
    assert {who for _, who in seen} <= faulty, f"an alert about a sound card: {sorted(seen)}"

    # Recovered: every alert without a range window resolves, and so does a card that is back.
    resolving = {rule["alert"] for rule in rules() if not has_range_window(rule["expr"])}
    resolving |= RESOLVES_ON_RETURN
    while time.monotonic() < end:
        time.sleep(POLL)
    deadline = time.monotonic() + 30
    while True:
        left = [_key(a) for a in server.alerts() if a["labels"]["alertname"] in resolving]
        if not left:
            break
        assert time.monotonic() < deadline, f"not resolved after the faults ended: {left}"
        time.sleep(POLL)

    # Every series the rules select is one the exporter serves, with the labels they use.
    for rule in rules():
        for node, needed in selectors(rule["expr"]):
            if node.name == "up":
                continue  # Prometheus's own
            served = server.series(str(node), since)
            assert served, f"{rule['alert']}: {node} selects no series of the exporter"
            assert any(needed <= labels.keys() for labels in served), (
                f"{rule['alert']}: no series of {node} carries {sorted(needed)}: {served[:3]}"
            )
