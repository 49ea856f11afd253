"""Stand-in for PyCUDA: host memory posing as device memory."""
