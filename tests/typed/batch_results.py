"""Results of batches read as typed lists once the batch is sent, as a
program would; checked by ``mypy --strict`` (tests/test_typing.py), never
run."""

from velqo.aio import AsyncBatch, AsyncClient
from velqo.client import Client


def sums(port: int) -> list[int]:
    with Client("calc", port=port) as calc:
        with calc.batch() as batch:
            batch.add(1, 2)
            batch.add(3, 4)
    totals: list[int] = batch.results
    return totals


async def sums_at_once(port: int) -> list[int]:
    async with AsyncClient("calc", port=port, pool=4) as calc:
        async with calc.batch() as batch:
            for i in range(3):
                batch.add(i, i)
        totals: list[int] = batch.results
        later: AsyncBatch = calc.with_options(timeout=5).batch()
        later.add(1, 1)
        more: list[int] = await later.send(return_exceptions=True)
        return totals + more + batch.results
