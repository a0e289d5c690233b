"""Which cards to give a container that asks for several: the preferred allocation.

The score of a set of cards, compared in this order, lower first:

1. its worst pair: the rank of its slowest pair (below);
2. the sum of the ranks of all its pairs;
3. the number of NUMA nodes its cards sit on (cards without one count as one node together);
4. its card indexes, sorted, compared as a sequence.

A pair's rank: the link types from fastest to slowest (LINK_ORDER, 0 to 4), then the same again
(5 to 9) for a pair that cannot reach each other's memory, so such a pair is worse than any that
can. The slower direction of the two counts.

The search. Joining cards whose rank is at most r, for each r from the fastest up, makes a tree
of groups. When every pair's rank is the rank of the group where its two cards first meet, the
topology is made of groups of equally linked cards (every shipped profile, and the usual server:
cards on one switch or ring, switches under a bridge, bridges under the host). Then:

- the worst pair of the best set is the rank of the lowest groups that hold the must-include
  cards and enough available ones, and only those groups are searched;
- in each, a dynamic programme over its subgroups keeps, for each number of cards, the least sum
  of ranks (it depends only on how many cards come from each subgroup) with the lowest indexes
  that reach it (the lowest indexes of two parts are the lowest of their union);
- the fewest NUMA nodes: the search is repeated on the cards of fewer NUMA nodes than the answer
  has, smallest sets of nodes first, for as long as one keeps the same worst pair and sum.

That answer is exact: no subset of cards is enumerated, and 64 cards take a few milliseconds for
any request. The NUMA step stops after NUMA_SEARCHES repeats (hosts with up to five NUMA nodes
never reach it); the answer then keeps the NUMA nodes it found.

Elsewhere (a topology that is not made of such groups) the same search runs on that tree with
each group's rank raised to its slowest pair inside, which bounds the real score from above; its
answer is then scored with the real ranks, and the best swap of one card for another is made
while one improves the real score, within SWAP_BUDGET tries.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from itertools import combinations
from typing import Optional

# Fastest first. A link the library did not report counts as Unknown.
LINK_ORDER = ("Noc", "Interconnect", "Bridge", "Cpu", "Unknown")
NOT_P2P = len(LINK_ORDER)
RANKS = 2 * NOT_P2P
NO_PAIRS = -1  # the worst pair of a set of one card

NUMA_SEARCHES = 32
SWAP_BUDGET = 2048

Score = tuple[int, int, int, tuple[int, ...]]
# For a number of cards inside a group: the least sum of pair ranks and the lowest indexes.
_Best = dict[int, tuple[int, tuple[int, ...]]]


def pair_rank(link: Optional[str], p2p: bool) -> int:
    rank = LINK_ORDER.index(link) if link in LINK_ORDER else LINK_ORDER.index("Unknown")
    return rank if p2p else rank + NOT_P2P


def ranks_from_links(
    types: Sequence[Sequence[Optional[str]]], p2p: Sequence[Sequence[bool]]
) -> list[list[int]]:
    """The symmetric rank matrix: each pair at its slower direction."""
    n = len(types)
    one_way = [[pair_rank(types[i][j], p2p[i][j]) for j in range(n)] for i in range(n)]
    return [[max(one_way[i][j], one_way[j][i]) for j in range(n)] for i in range(n)]


class _Group:
    __slots__ = ("children", "rank", "cards", "flat")

    def __init__(self, children: list[_Group], rank: int, cards: list[int]) -> None:
        self.children = children
        self.rank = rank  # of the pairs whose cards first meet here; NO_PAIRS for one card
        self.cards = cards
        # Made of single cards: its best choices are its lowest indexes, without a programme.
        self.flat = bool(children) and all(not child.children for child in children)


class Topology:
    """The cards of one enumeration: `numa[i]` is card i's NUMA node (None: none), `ranks` the
    symmetric pair ranks (ranks_from_links)."""

    def __init__(self, numa: Sequence[Optional[int]], ranks: Sequence[Sequence[int]]) -> None:
        self.n = len(numa)
        self.ranks = [list(row) for row in ranks]
        # Cards without a NUMA node share one key.
        self.numa = [-1 if node is None else node for node in numa]
        self.root, self.exact = self._build()

    # ---- the tree of groups ----

    def _build(self) -> tuple[Optional[_Group], bool]:
        n = self.n
        if n == 0:
            return None, True
        parent = list(range(n))

        def find(x: int) -> int:
            while parent[x] != x:
                parent[x] = parent[parent[x]]
                x = parent[x]
            return x

        top: dict[int, _Group] = {i: _Group([], NO_PAIRS, [i]) for i in range(n)}
        pairs = sorted((self.ranks[i][j], i, j) for i in range(n) for j in range(i + 1, n))
        position = 0
        while position < len(pairs):
            level = pairs[position][0]
            joined: dict[int, list[int]] = {}  # a root of this level -> the roots it took in
            while position < len(pairs) and pairs[position][0] == level:
                _, i, j = pairs[position]
                position += 1
                a, b = find(i), find(j)
                if a != b:
                    parent[b] = a
                    joined[a] = joined.pop(a, [a]) + joined.pop(b, [b])
            for new_root, old_roots in joined.items():
                children = [top.pop(old) for old in old_roots]
                cards = sorted(card for child in children for card in child.cards)
                top[new_root] = _Group(children, level, cards)
        (root,) = top.values()  # every pair has a rank, so all cards meet in the end
        return root, self._settle(root)

    def _settle(self, root: _Group) -> bool:
        """True when every pair's rank is that of the group where its cards first meet;
        otherwise each group's rank is raised to its slowest such pair."""
        exact = True
        stack = [root]
        while stack:
            group = stack.pop()
            stack.extend(group.children)
            worst = group.rank
            for a, child in enumerate(group.children):
                for other in group.children[a + 1 :]:
                    for i in child.cards:
                        row = self.ranks[i]
                        for j in other.cards:
                            if row[j] != group.rank:
                                exact = False
                                worst = max(worst, row[j])
            group.rank = worst
        return exact

    # ---- scores ----

    def score(self, cards: Iterable[int]) -> Score:
        chosen = sorted(cards)
        worst, total = NO_PAIRS, 0
        for position, i in enumerate(chosen):
            row = self.ranks[i]
            for j in chosen[position + 1 :]:
                rank = row[j]
                total += rank
                if rank > worst:
                    worst = rank
        return worst, total, len({self.numa[i] for i in chosen}), tuple(chosen)

    # ---- the search ----

    def preferred(self, available: Iterable[int], must: Iterable[int], size: int) -> list[int]:
        """A best set of `size` cards drawn from `available` that holds all of `must` (which
        must be among them), sorted. ValueError when no such set exists."""
        free = set(available)
        forced = set(must)
        if not free <= set(range(self.n)):
            raise ValueError("an available card is not one of the topology's")
        if not forced <= free:
            raise ValueError("a must-include card is not available")
        if not len(forced) <= size <= len(free):
            raise ValueError(
                f"cannot choose {size} of {len(free)} available cards with {len(forced)} that "
                "must be included"
            )
        if size == len(free):
            return sorted(free)
        if size == len(forced):
            return sorted(forced)
        found = self._search(free, forced, size)
        assert found is not None
        if self.exact:
            found = self._fewer_numa_nodes(found, free, forced, size)
            return list(found)
        return self._improve(list(found), free, forced)

    def _search(self, free: set[int], forced: set[int], size: int) -> Optional[tuple[int, ...]]:
        """The best set in the tree's terms (worst group, sum, lowest indexes), or None."""
        candidates = self._candidates(free, forced, size)
        if not candidates:
            return None
        if self.exact:
            # Every set inside a group has the group's rank as its worst pair, and no lower
            # group can hold one: only the lowest groups need a search.
            lowest = min(group.rank for group in candidates)
            candidates = [group for group in candidates if group.rank == lowest]
        best: Optional[tuple[tuple[int, int, tuple[int, ...]], tuple[int, ...]]] = None
        for group in candidates:
            total, indexes = self._solve(group, free, forced, size)[size]
            key = (self._worst(indexes), total, indexes)
            if best is None or key < best[0]:
                best = (key, indexes)
        return None if best is None else best[1]

    def _worst(self, indexes: tuple[int, ...]) -> int:
        """The tree's worst pair of a set: the rank of the lowest group holding it."""
        if len(indexes) < 2:
            return NO_PAIRS
        assert self.root is not None
        group = self.root
        wanted = set(indexes)
        while True:
            inner = [child for child in group.children if wanted <= set(child.cards)]
            if not inner:
                return group.rank
            group = inner[0]

    def _candidates(self, free: set[int], forced: set[int], size: int) -> list[_Group]:
        """The groups that can hold an answer: enough available cards and every forced one."""
        assert self.root is not None
        found = []
        stack = [self.root]
        while stack:
            group = stack.pop()
            if len(group.cards) < size or sum(card in free for card in group.cards) < size:
                continue
            if sum(card in forced for card in group.cards) == len(forced):
                found.append(group)
                stack.extend(group.children)
        return found

    def _solve(self, group: _Group, free: set[int], forced: set[int], size: int) -> _Best:
        """For each number of cards up to `size` that the group can give: the least sum of pair
        ranks and the lowest indexes with it; forced cards always in."""
        if not group.children:
            (card,) = group.cards
            best: _Best = {}
            if card not in forced:
                best[0] = (0, ())
            if card in free:
                best[1] = (0, (card,))
            return best
        if group.flat:
            inside = [card for card in group.cards if card in forced]
            others = [card for card in group.cards if card in free and card not in forced]
            best = {}
            for extra in range(min(len(others), size - len(inside)) + 1):
                m = len(inside) + extra
                best[m] = (group.rank * m * (m - 1) // 2, tuple(sorted(inside + others[:extra])))
            return best
        best = self._solve(group.children[0], free, forced, size)
        for child in group.children[1:]:
            right = self._solve(child, free, forced, size)
            merged: _Best = {}
            for m1, (s1, indexes1) in best.items():
                for m2, (s2, indexes2) in right.items():
                    m = m1 + m2
                    if m > size:
                        continue
                    total = s1 + s2 + group.rank * m1 * m2
                    held = merged.get(m)
                    if held is not None and held[0] < total:
                        continue
                    indexes = tuple(sorted(indexes1 + indexes2))
                    if held is None or (total, indexes) < held:
                        merged[m] = (total, indexes)
            best = merged
        return best

    def _fewer_numa_nodes(
        self, found: tuple[int, ...], free: set[int], forced: set[int], size: int
    ) -> tuple[int, ...]:
        """The best set on as few NUMA nodes as reach the same worst pair and sum."""
        score = self.score(found)
        nodes = sorted({self.numa[card] for card in free})
        needed = {self.numa[card] for card in forced}
        searches = 0
        for count in range(max(len(needed), 1), score[2]):
            better: Optional[tuple[int, ...]] = None
            for chosen in combinations(nodes, count):
                allowed = set(chosen)
                if not needed <= allowed:
                    continue
                within = {card for card in free if self.numa[card] in allowed}
                if len(within) < size:
                    continue
                if searches == NUMA_SEARCHES:
                    return better or found
                searches += 1
                indexes = self._search(within, forced, size)
                if indexes is None or self.score(indexes)[:2] != score[:2]:
                    continue
                if better is None or indexes < better:
                    better = indexes
            if better is not None:
                return better
        return found

    def _improve(self, chosen: list[int], free: set[int], forced: set[int]) -> list[int]:
        """Swaps one card out and one in while the real score improves, best swap first.
        Each try is counted in O(ranks): per card, how many of its pairs with the set have
        each rank."""
        ranks = self.ranks
        current = set(chosen)
        pool = sorted(free)
        counts = {c: [0] * RANKS for c in pool}  # c -> its pairs with the set, by rank
        sums = dict.fromkeys(pool, 0)
        for c in pool:
            row = ranks[c]
            for s in current:
                if s != c:
                    counts[c][row[s]] += 1
                    sums[c] += row[s]
        numa_count: dict[int, int] = {}
        for s in current:
            numa_count[self.numa[s]] = numa_count.get(self.numa[s], 0) + 1
        best = self.score(current)
        budget = SWAP_BUDGET
        while budget > 0:
            pairs = [sum(counts[s][r] for s in current) // 2 for r in range(RANKS)]
            found: Optional[tuple[Score, int, int]] = None
            for out in sorted(current - forced):
                out_counts, out_node = counts[out], self.numa[out]
                for card in pool:
                    if card in current:
                        continue
                    budget -= 1
                    across = ranks[card][out]
                    card_counts = counts[card]
                    worst = NO_PAIRS
                    for r in range(RANKS - 1, -1, -1):
                        left = pairs[r] - out_counts[r] + card_counts[r] - (r == across)
                        if left > 0:
                            worst = r
                            break
                    if worst > best[0]:
                        continue
                    total = best[1] - sums[out] + sums[card] - across
                    node = self.numa[card]
                    nodes = len(numa_count) - (numa_count[out_node] == 1)
                    if node != out_node and numa_count.get(node, 0) == 0:
                        nodes += 1
                    elif node == out_node and numa_count[out_node] == 1:
                        nodes += 1
                    if (worst, total, nodes) > best[:3]:
                        continue
                    indexes = tuple(sorted((current - {out}) | {card}))
                    scored = (worst, total, nodes, indexes)
                    if scored < best and (found is None or scored < found[0]):
                        found = (scored, out, card)
                if budget <= 0:
                    break
            if found is None:
                break
            best, out, card = found
            current.remove(out)
            current.add(card)
            for node, change in ((self.numa[out], -1), (self.numa[card], 1)):
                numa_count[node] = numa_count.get(node, 0) + change
                if numa_count[node] == 0:
                    del numa_count[node]
            for c in pool:
                row = ranks[c]
                if c != out:
                    counts[c][row[out]] -= 1
                    sums[c] -= row[out]
                if c != card:
                    counts[c][row[card]] += 1
                    sums[c] += row[card]
        return sorted(current)
