"""A small inventory service: stock levels, reservations and a report.

The numbers are kept in integer cents and whole units so that nothing drifts
through floating point.
"""

from __future__ import annotations

import dataclasses
import json
import logging
from collections import defaultdict
from typing import Iterable, Iterator

log = logging.getLogger(__name__)


class OutOfStock(Exception):
    """Raised when a reservation asks for more than is on the shelf."""

    def __init__(self, sku: str, wanted: int, available: int) -> None:
        super().__init__(f"{sku}: wanted {wanted}, only {available} left")
        self.sku = sku
        self.wanted = wanted
        self.available = available


@dataclasses.dataclass(frozen=True)
class Item:
    sku: str
    name: str
    price_cents: int
    tags: tuple[str, ...] = ()

    def price(self) -> str:
        euros, cents = divmod(self.price_cents, 100)
        return f"{euros},{cents:02d} €"


@dataclasses.dataclass
class Shelf:
    item: Item
    on_hand: int = 0
    reserved: int = 0

    @property
    def available(self) -> int:
        return self.on_hand - self.reserved


class Inventory:
    def __init__(self) -> None:
        self._shelves: dict[str, Shelf] = {}
        self._history: list[tuple[str, str, int]] = []

    def add(self, item: Item, count: int = 0) -> None:
        if count < 0:
            raise ValueError("count must not be negative")
        shelf = self._shelves.setdefault(item.sku, Shelf(item))
        shelf.on_hand += count
        self._history.append(("add", item.sku, count))
        log.debug("added %d of %s", count, item.sku)

    def reserve(self, sku: str, count: int) -> None:
        shelf = self._shelves[sku]
        if count > shelf.available:
            raise OutOfStock(sku, count, shelf.available)
        shelf.reserved += count
        self._history.append(("reserve", sku, count))

    def release(self, sku: str, count: int) -> None:
        shelf = self._shelves[sku]
        shelf.reserved = max(0, shelf.reserved - count)
        self._history.append(("release", sku, count))

    def ship(self, sku: str, count: int) -> None:
        shelf = self._shelves[sku]
        if count > shelf.reserved:
            raise ValueError(f"cannot ship {count} of {sku}: only {shelf.reserved} reserved")
        shelf.reserved -= count
        shelf.on_hand -= count
        self._history.append(("ship", sku, count))

    def __iter__(self) -> Iterator[Shelf]:
        return iter(sorted(self._shelves.values(), key=lambda s: s.item.sku))

    def by_tag(self) -> dict[str, list[str]]:
        tags: defaultdict[str, list[str]] = defaultdict(list)
        for shelf in self:
            for tag in shelf.item.tags:
                tags[tag].append(shelf.item.sku)
        return dict(tags)

    def value_cents(self) -> int:
        return sum(s.on_hand * s.item.price_cents for s in self)

    def report(self) -> str:
        lines = ["SKU      NAME                 ON HAND  RESERVED  PRICE"]
        for shelf in self:
            lines.append(
                f"{shelf.item.sku:<8} {shelf.item.name:<20} {shelf.on_hand:>7}  "
                f"{shelf.reserved:>8}  {shelf.item.price():>9}"
            )
        lines.append(f"total value: {self.value_cents() / 100:.2f}")
        return "\n".join(lines)

    def dump(self) -> str:
        return json.dumps(
            [dataclasses.asdict(s) for s in self], ensure_ascii=False, indent=2
        )


def load(records: Iterable[dict]) -> Inventory:
    inventory = Inventory()
    for record in records:
        item = Item(
            sku=record["sku"],
            name=record.get("name", record["sku"]),
            price_cents=int(record.get("price_cents", 0)),
            tags=tuple(record.get("tags", ())),
        )
        inventory.add(item, int(record.get("count", 0)))
    return inventory


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO)
    stock = load(
        [
            {"sku": "A-100", "name": "Crème brûlée torch", "price_cents": 2499, "count": 12, "tags": ["kitchen"]},
            {"sku": "B-220", "name": "Ñandú plush", "price_cents": 1299, "count": 3, "tags": ["toys", "gift"]},
            {"sku": "C-007", "name": "日本茶 sampler", "price_cents": 3450, "count": 40, "tags": ["tea", "gift"]},
        ]
    )
    stock.reserve("A-100", 2)
    try:
        stock.reserve("B-220", 5)
    except OutOfStock as exc:
        log.warning("reservation refused: %s", exc)
    print(stock.report())
    print(stock.by_tag())
