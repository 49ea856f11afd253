"""Stand-in for pycuda.driver.

Device allocations are byte arrays at made-up addresses; every copy is
bounds-checked against its allocation. Work queued on a stream runs at once,
and every operation is written to LOG so tests can follow the order.
"""
import itertools

import numpy as np

INITIALISED = False
LOG = []
FAIL_ALLOC_SIZES = set()  # allocations of these sizes fail
STALE = b"\0"  # what new device memory holds, repeated (device memory is not cleared)
_MEMORY = {}  # address -> DeviceAllocation
_addresses = itertools.count(0x7F0000000000, 1 << 32)  # apart by more than any allocation


class DeviceAllocation:
    def __init__(self, size):
        self.size = size
        self.address = next(_addresses)
        self.data = bytearray((STALE * (size // len(STALE) + 1))[:size])
        self.freed = False
        _MEMORY[self.address] = self

    def __int__(self):
        return self.address

    __index__ = __int__

    def free(self):
        if self.freed:
            raise RuntimeError("double free")
        self.freed = True
        del _MEMORY[self.address]
        LOG.append(("free", self.size))


def mem_alloc(size):
    if type(size) is not int or size <= 0:
        raise ValueError(f"bad allocation size {size!r}")
    if size in FAIL_ALLOC_SIZES:
        raise MemoryError(f"cuMemAlloc failed: out of memory ({size} bytes)")
    LOG.append(("mem_alloc", size))
    return DeviceAllocation(size)


def device_bytes(address, nbytes):
    """The allocation bytes at [address, address + nbytes), bounds-checked."""
    for alloc in _MEMORY.values():
        if alloc.address <= address < alloc.address + alloc.size:
            offset = address - alloc.address
            if offset + nbytes > alloc.size:
                raise RuntimeError(
                    f"device access of {nbytes} bytes overruns an allocation of {alloc.size}"
                )
            return alloc, offset
    raise RuntimeError(f"invalid device address {address:#x}")


class Stream:
    _handles = itertools.count(1000)

    def __init__(self):
        self.handle = next(self._handles)
        self.synchronized = 0
        LOG.append(("Stream",))

    def synchronize(self):
        self.synchronized += 1
        LOG.append(("synchronize",))


def memcpy_htod_async(dest, src, stream=None):
    src = np.asarray(src)
    if not src.flags.c_contiguous:
        raise ValueError("host array must be contiguous")
    data = src.tobytes()
    alloc, offset = device_bytes(int(dest), len(data))
    alloc.data[offset : offset + len(data)] = data
    LOG.append(("htod", len(data)))


def memcpy_dtoh_async(dest, src, stream=None):
    if not isinstance(dest, np.ndarray) or not dest.flags.c_contiguous:
        raise ValueError("host array must be a contiguous array")
    alloc, offset = device_bytes(int(src), dest.nbytes)
    dest.view(np.uint8).reshape(-1)[:] = np.frombuffer(
        bytes(alloc.data[offset : offset + dest.nbytes]), np.uint8
    )
    LOG.append(("dtoh", dest.nbytes))
