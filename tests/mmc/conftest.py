import pytest

from tests.support.mmc_service import MmcService

USER = "user 1&co"
SIG = "sig-0123456789"
SECRET = "secret-abcdef123456"
PLATES = [
    {"ocr": "AB123CD", "ltrb": [0.1, 0.2, 0.3, 0.4]},
    {"ocr": "", "ltrb": [0.5, 0.6, 0.7, 0.8]},
]


@pytest.fixture
def mmc():
    from orvane_anpr import orvane_anpr_mmc

    return orvane_anpr_mmc


@pytest.fixture
def service(monkeypatch):
    """The stand-in service, with the endpoint setting pointing at it."""
    with MmcService() as svc:
        monkeypatch.setenv("ORVANE_MMC_ENDPOINT", svc.endpoint)
        yield svc


@pytest.fixture
def client(mmc, service):
    return mmc.ov_anpr_mmc(USER, SIG)


@pytest.fixture
def secret_client(mmc, service):
    return mmc.ov_anpr_mmc(USER, SIG, SECRET)
