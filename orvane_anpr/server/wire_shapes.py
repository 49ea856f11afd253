"""Request and response models of the server's HTTP API.

Numbers keep the type the server put in: a whole-percent confidence or a
timing of 0 stays an integer in the JSON, a measured time stays a float.
"""
from typing import List, Optional, Union

from pydantic import BaseModel

Number = Union[int, float]


class DetectionResult(BaseModel):
    """One plate of a recognition."""

    plate_text: str
    confidence: Number
    bbox: List[int]
    detection_confidence: Number
    mmc_make: Optional[str] = None
    mmc_make_conf: Optional[Number] = None
    mmc_model: Optional[str] = None
    mmc_model_conf: Optional[Number] = None
    mmc_color: Optional[str] = None
    mmc_color_conf: Optional[Number] = None
    mmc_type: Optional[str] = None
    mmc_type_conf: Optional[Number] = None
    mmc_plate: Optional[str] = None
    mmc_plate_conf: Optional[Number] = None
    mmc_plate_nation: Optional[str] = None
    mmc_plate_nation_conf: Optional[Number] = None
    mmc_vehicle_side: Optional[str] = None
    mmc_vehicle_side_conf: Optional[Number] = None


class ANPRResponse(BaseModel):
    """The answer of every recognition endpoint."""

    success: bool
    detection_id: Optional[int] = None
    timestamp: str
    results: List[DetectionResult] = []
    processing_sec: Number = 0
    detector_sec: Number = 0
    ocr_sec: Number = 0
    mmc_model_sec: Optional[Number] = None
    mmc_request_sec: Optional[Number] = None
    mmc_daily_limit: Optional[int] = None
    mmc_calls_today: Optional[int] = None
    mmc_request_id: Optional[str] = None
    mmc_error: Optional[str] = None
    error: Optional[str] = None
    image_error: Optional[str] = None  # what of the pictures was not saved, and why
    region_used: Optional[str] = None  # the region read, where it is not the text asked for


class Base64ImageRequest(BaseModel):
    """Body of the Base64 recognition endpoints."""

    image: str
    region: Optional[str] = None


class WatchlistItem(BaseModel):
    """Body of a new watchlist entry."""

    plate: str
    label: str = ""


class HealthResponse(BaseModel):
    status: str
    models_loaded: bool
    uptime: Number
    version: str


class ServerStats(BaseModel):
    total_detections: int = 0
    successful_detections: int = 0
    failed_detections: int = 0
    total_plates_found: int = 0
    avg_processing_sec: Number = 0


class RegionsResponse(BaseModel):
    current: str
    available: List[str] = []


class BatchANPRResponse(BaseModel):
    total_images: int
    total_plates: int
    results: List[dict] = []
