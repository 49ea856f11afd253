"""orvane_anpr: licence-plate recognition for still images.

The public names live in native modules; they are loaded on first use, so the
package imports quickly and works with whichever modules are built.
"""
import importlib
import importlib.machinery
import importlib.util
import sys

from ._version import __version__

# public name -> (module, attribute)
_EXPORTS = {
    "orvane_anpr_from_image_file": ("orvane_anpr_sdk", "orvane_anpr_from_image_file"),
    "orvane_anpr_from_cv2": ("orvane_anpr_sdk", "orvane_anpr_from_cv2"),
    "orvane_anpr_from_pil": ("orvane_anpr_sdk", "orvane_anpr_from_pil"),
    "ov_anpr_detector_v14": ("orvane_anpr_d_v14", "ov_anpr_detector_v14"),
    "ov_anpr_detector_v16": ("orvane_anpr_d_v16", "ov_anpr_detector_v16"),
    "ov_anpr_ocr_v14": ("orvane_anpr_r_v14", "ov_anpr_ocr_v14"),
    "ov_anpr_ocr_v15": ("orvane_anpr_r_v15", "ov_anpr_ocr_v15"),
    "ov_anpr_ocr_v16": ("orvane_anpr_r_v16", "ov_anpr_ocr_v16"),
    "ov_anpr_mmc": ("orvane_anpr_mmc", "ov_anpr_mmc"),
    "ov_anpr_mmc_local": ("orvane_anpr_mmc_local", "ov_anpr_mmc_local"),
    "ov_anpr_detector": ("orvane_anpr_d", "ov_anpr_detector"),
    "ov_anpr_ocr": ("orvane_anpr_r", "ov_anpr_ocr"),
}

# Names whose module may legitimately fail to load: they read as None then.
_OPTIONAL = {"ov_anpr_mmc_local"}


def _built(module_name):
    """True when the native module is present (found, not imported)."""
    try:
        return importlib.util.find_spec(f"{__name__}.{module_name}") is not None
    except (ImportError, ValueError):
        return False


# `from orvane_anpr import *` names only what this build has.
__all__ = ["__version__"] + [name for name, (module_name, _) in _EXPORTS.items()
                             if _built(module_name)]


def __getattr__(name):
    try:
        module_name, attr = _EXPORTS[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
    try:
        module = importlib.import_module(f"{__name__}.{module_name}")
        value = getattr(module, attr)
    except Exception as exc:
        if name in _OPTIONAL:
            value = None
        elif isinstance(exc, ImportError):
            raise AttributeError(
                f"module {__name__!r} has no attribute {name!r} ({exc})"
            ) from exc
        else:
            raise
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))


# `python -m orvane_anpr.orvane_anpr_cli`: runpy asks the module's loader for
# code to run, which an extension module's loader does not have. This loader
# is the interpreter's own, plus that code: run the module's main.
_CLI = f"{__name__}.orvane_anpr_cli"


class _CommandLineLoader(importlib.machinery.ExtensionFileLoader):
    def get_code(self, fullname):
        return compile(f"import sys\nfrom {_CLI} import main\nsys.exit(main())\n",
                       self.path, "exec")


class _CommandLineFinder:
    @staticmethod
    def find_spec(fullname, path=None, target=None):
        if fullname != _CLI:
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if spec is not None and type(spec.loader) is importlib.machinery.ExtensionFileLoader:
            spec.loader = _CommandLineLoader(spec.loader.name, spec.loader.path)
        return spec


if not any(isinstance(f, type) and f.__name__ == "_CommandLineFinder" for f in sys.meta_path):
    sys.meta_path.insert(0, _CommandLineFinder)
