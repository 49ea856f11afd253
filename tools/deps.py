"""Prints the Python packages the development venv needs, read from pyproject.toml."""
import sys
import tomllib
from pathlib import Path

data = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
deps = list(data["build-system"]["requires"]) + list(data["project"]["dependencies"])
for extra in sys.argv[1:]:
    deps += data["project"]["optional-dependencies"][extra]
deps += ["ninja", "cmake"]
print("\n".join(deps))
