"""The C++ awaitables that asyncio and the ASGI servers await."""
import asyncio

import pytest

from orvane_anpr import _kernels as k


def _run(coro):
    return asyncio.run(coro)


def test_ready_finishes_with_its_value():
    async def main():
        return await k._ready({"a": 1}), await k._ready(None), await k._ready((1, 2))

    assert _run(main()) == ({"a": 1}, None, (1, 2))


def test_ready_value_may_be_an_exception_object():
    async def main():
        return await k._ready(ValueError("x"))

    assert isinstance(_run(main()), ValueError)


def test_then_passes_futures_through_and_maps_the_result():
    seen = []

    async def inner():
        await asyncio.sleep(0.01)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, lambda: 21)

    def fn(v):
        seen.append(v)
        return v * 2

    async def main():
        return await k._then(inner(), fn)

    assert _run(main()) == 42 and seen == [21]


def test_then_over_an_executor_future_and_a_ready():
    async def main():
        loop = asyncio.get_running_loop()
        a = await k._then(loop.run_in_executor(None, lambda: "x"), str.upper)
        b = await k._then(k._ready(3), lambda v: v + 1)
        return a, b

    assert _run(main()) == ("X", 4)


def test_then_errors_propagate_or_are_handled():
    async def boom():
        await asyncio.sleep(0)
        raise KeyError("inner")

    async def plain():
        await k._then(boom(), lambda v: v)

    with pytest.raises(KeyError):
        _run(plain())

    async def handled():
        return await k._then(boom(), lambda v: v, lambda e: ("handled", type(e).__name__))

    assert _run(handled()) == ("handled", "KeyError")


def test_then_callback_error_reaches_the_awaiter():
    def fail(_):
        raise RuntimeError("callback")

    async def main():
        await k._then(k._ready(1), fail)

    with pytest.raises(RuntimeError, match="callback"):
        _run(main())


def test_then_cancellation_reaches_the_inner_coroutine():
    state = {}

    async def inner():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            state["cancelled"] = True
            raise

    async def main():
        task = asyncio.ensure_future(k._then(inner(), lambda v: v))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    _run(main())
    assert state == {"cancelled": True}


def test_then_await_awaits_two_in_a_row():
    order = []

    async def first():
        await asyncio.sleep(0)
        order.append("first")
        return 2

    async def second(v):
        await asyncio.sleep(0)
        order.append(("second", v))
        return v * 10

    async def main():
        return await k._then_await(first(), second)

    assert _run(main()) == 20 and order == ["first", ("second", 2)]


def test_then_await_error_of_the_second_reaches_the_awaiter():
    async def fail(_):
        raise LookupError("second")

    async def main():
        await k._then_await(k._ready(1), fail)

    with pytest.raises(LookupError, match="second"):
        _run(main())


def test_frame_stream_yields_bytes_and_closes_once():
    closed = []
    stream = k._frame_stream(["a", "bc"], lambda: closed.append(1))
    assert list(stream) == [b"a", b"bc"] and closed == [1]
    stream.close()
    assert closed == [1]
    early = k._frame_stream(["x", "y"], lambda: closed.append(2))
    assert next(early) == b"x"
    del early
    assert closed == [1, 2]
