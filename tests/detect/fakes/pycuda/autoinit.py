"""Stand-in for pycuda.autoinit: "initialises CUDA" on import."""
import os

from . import driver

if os.environ.get("FAKE_CUDA_INIT_ERROR"):
    raise RuntimeError("cuInit failed: no CUDA-capable device is detected")

driver.INITIALISED = True
