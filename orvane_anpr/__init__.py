"""orvane_anpr: licence-plate recognition for still images.

The public names live in native modules; they are loaded on first use, so the
package imports quickly and works with whichever modules are built.
"""
import importlib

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

__all__ = ["__version__"] + list(_EXPORTS)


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
