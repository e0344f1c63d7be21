"""The map viewer in a real headless browser: Debian's chromium driven by Playwright."""
from __future__ import annotations

import io
import os
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = [pytest.mark.integration, pytest.mark.e2e]

playwright_sync = pytest.importorskip("playwright.sync_api")
CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium")
PLAN_TOKEN = "viewer-test-token"
# Set to a path to refresh the screenshot the README shows (docs/viewer.png).
SCREENSHOT = os.environ.get("VIEWER_SCREENSHOT")

# A point on the screen inside a rendered parcel, away from the panel in the top-left corner.
FIND_PARCEL = """() => {
  const map = window.ravnMap, canvas = map.getCanvas().getBoundingClientRect();
  for (let r = 0; r < Math.min(canvas.width, canvas.height) / 2; r += 15) {
    for (let a = 0; a < 360; a += 30) {
      const x = canvas.width / 2 + r * Math.cos(a * Math.PI / 180);
      const y = canvas.height / 2 + r * Math.sin(a * Math.PI / 180);
      const hits = map.queryRenderedFeatures([x, y], {layers: ["plots-fill"]});
      if (hits.length && x > 260) return {x: canvas.left + x, y: canvas.top + y, id: hits[0].properties.ID};
    }
  }
  return null;
}"""


@pytest.fixture(scope="module")
def browser():
    if not CHROMIUM:
        pytest.skip("Debian's chromium is not installed (scripts/services.sh install)")
    with playwright_sync.sync_playwright() as p:
        # SwiftShader gives headless chromium WebGL without a GPU; root needs --no-sandbox.
        instance = p.chromium.launch(executable_path=CHROMIUM, headless=True,
                                     args=["--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"])
        try:
            yield instance
        finally:
            instance.close()


@pytest.fixture(scope="module")
def base(database_url):
    from tests.support.host_server import host_server

    # A Redis database of its own: cached tiles of another database would show parcels this one lacks.
    with host_server("viewer", DATABASE_URL=database_url, PLAN_TOKEN=PLAN_TOKEN, PLAN_RATE_PER_MINUTE="1000",
                     REDIS_DB=os.environ.get("VIEWER_REDIS_DB", "7")) as url:
        yield url


def test_parcel_popup_and_site_plan_download(browser, base):
    from pypdf import PdfReader

    page = browser.new_page(viewport={"width": 1200, "height": 800}, accept_downloads=True)
    errors: list[str] = []
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.goto(base + "/")
    page.fill("#plan-token", PLAN_TOKEN)
    page.dispatch_event("#plan-token", "change")
    page.wait_for_function("() => window.ravnMap && window.ravnMap.loaded() && "
                           "window.ravnMap.queryRenderedFeatures({layers: ['plots-fill']}).length > 0",
                           timeout=60_000)
    # The toggles come from /gis/layers/; only parcels, roads and beacons start switched on.
    toggles = page.eval_on_selector_all("#layers input", "els => els.map(e => [e.name, e.checked])")
    assert dict(toggles) == {"plots": True, "cadzones": False, "districts": False, "lgas": False,
                             "roads": True, "beacons": True}
    assert "healthy" in page.get_attribute("#health", "class")
    target = page.evaluate(FIND_PARCEL)
    assert target is not None, "no parcel rendered on the map"
    if SCREENSHOT:
        page.wait_for_function("() => window.ravnMap.areTilesLoaded()")
        page.screenshot(path=SCREENSHOT)

    page.mouse.click(target["x"], target["y"])
    popup = page.wait_for_selector(".maplibregl-popup .parcel", timeout=10_000)
    assert "PLOT_NO" in popup.inner_text() and str(target["id"]) in popup.inner_text()
    try:
        with page.expect_download(timeout=60_000) as download:
            popup.query_selector("button.siteplan").click()
    except playwright_sync.TimeoutError:
        pytest.fail("no download; the popup says: " + popup.inner_text())
    pdf = Path(download.value.path()).read_bytes()
    assert pdf.startswith(b"%PDF-")
    assert len(PdfReader(io.BytesIO(pdf)).pages) >= 1
    assert download.value.suggested_filename == f"siteplan-{target['id']}.pdf"
    assert errors == []
    page.close()


def test_docs_list_the_routes(browser, base):
    page = browser.new_page()
    page.goto(base + "/docs")
    page.wait_for_selector(".opblock", timeout=30_000)
    text = page.inner_text("body").replace("\u200b", "")  # Swagger UI breaks paths with zero-width spaces
    for route in ("/gis/{layer_name}/{z}/{x}/{y}.pbf", "/gis/layers/", "/gis/health/", "/plans/{plot_id}/siteplan.pdf"):
        assert route in text
    page.close()


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def offline_base(database_url, tmp_path_factory):
    """A host with an exported archive and neither database nor Redis to reach."""
    from tests.support.host_server import host_server
    from tests.support.services import REPO_ROOT

    folder = tmp_path_factory.mktemp("archives")
    subprocess.run([sys.executable, "-m", "landrecords", "export", "--zone", "B05", "--zoom", "14-16",
                    "-o", str(folder / "b05.mbtiles")], cwd=REPO_ROOT, env=dict(os.environ, DATABASE_URL=database_url),
                   check=True, capture_output=True, timeout=600)
    unreachable = f"postgresql+asyncpg://nobody:none@127.0.0.1:{closed_port()}/none"
    with host_server("viewer-offline", TILE_ARCHIVE_DIR=str(folder), DATABASE_URL=unreachable,
                     REDIS_HOST="127.0.0.1", REDIS_PORT=str(closed_port())) as url:
        yield url


def test_exported_archive_shown_without_database(browser, offline_base):
    page = browser.new_page(viewport={"width": 1200, "height": 800})
    errors: list[str] = []
    requests: list[str] = []
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.on("request", lambda request: requests.append(request.url))
    page.goto(offline_base + "/?archive=b05")
    page.wait_for_function("() => window.ravnMap && window.ravnMap.loaded() && "
                           "window.ravnMap.queryRenderedFeatures({layers: ['plots-fill']}).length > 0",
                           timeout=60_000)
    assert page.inner_text("#health") == "offline archive: b05"
    toggles = dict(page.eval_on_selector_all("#layers input", "els => els.map(e => [e.name, e.checked])"))
    assert toggles == {"plots": True, "cadzones": False, "districts": False, "lgas": False, "roads": True,
                       "beacons": True}
    # Switching a layer off hides it although all layers share the archive's one source.
    page.click("#layers input[name=beacons]")
    assert page.evaluate("() => window.ravnMap.getLayoutProperty('beacons-circle', 'visibility')") == "none"

    target = page.evaluate(FIND_PARCEL)
    assert target is not None, "no parcel rendered from the archive"
    page.mouse.click(target["x"], target["y"])
    popup = page.wait_for_selector(".maplibregl-popup .parcel", timeout=10_000)
    assert "PLOT_NO" in popup.inner_text() and popup.query_selector("button.siteplan") is None
    assert [u for u in requests if "/gis/" in u or "/plans/" in u] == []
    assert any("/archive/b05/" in u and u.endswith(".pbf") for u in requests)
    assert errors == []
    page.close()

    # From the live map's panel, the archive is one link away.
    page = browser.new_page()
    page.goto(offline_base + "/")
    link = page.wait_for_selector("#archives a", timeout=30_000)
    assert link.get_attribute("href") == "/?archive=b05"
    page.close()
