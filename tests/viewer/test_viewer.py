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
# Set to a folder to refresh the README's map views (viewer-z13.png, viewer-z18.png, viewer-phone.png).
SCREENSHOTS = os.environ.get("VIEWER_SCREENSHOTS")

# A point on the screen inside a rendered parcel, away from the panel in the top-left corner.
FIND_PARCEL = """(clear = 260) => {
  const map = window.ravnMap, canvas = map.getCanvas().getBoundingClientRect();
  for (let r = 0; r < Math.min(canvas.width, canvas.height) / 2; r += 15) {
    for (let a = 0; a < 360; a += 30) {
      const x = canvas.width / 2 + r * Math.cos(a * Math.PI / 180);
      const y = canvas.height / 2 + r * Math.sin(a * Math.PI / 180);
      const hits = map.queryRenderedFeatures([x, y], {layers: ["plots-fill"]});
      if (hits.length && x > clear) return {x: canvas.left + x, y: canvas.top + y, id: hits[0].properties.ID};
    }
  }
  return null;
}"""
MAP_READY = ("() => window.ravnMap && window.ravnMap.loaded() && "
             "window.ravnMap.queryRenderedFeatures({layers: ['plots-fill']}).length > 0")
SETTLED = "() => window.ravnMap.loaded() && window.ravnMap.areTilesLoaded() && !window.ravnMap.isMoving()"
ALL_LAYERS_ON = {"plots": True, "cadzones": True, "districts": True, "lgas": True, "roads": True, "beacons": True}


def console_errors(page) -> list[str]:
    """Errors the page reports, but for refused tile requests, which the map fetches again."""
    errors: list[str] = []
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" and "429" not in m.text else None)
    return errors


def rendered(page, layer: str) -> int:
    return page.evaluate(f"() => window.ravnMap.queryRenderedFeatures({{layers: ['{layer}']}}).length")


def settle_at(page, zoom: float) -> None:
    page.evaluate(f"() => window.ravnMap.jumpTo({{zoom: {zoom}}})")
    page.wait_for_timeout(300)
    page.wait_for_function(SETTLED, timeout=60_000)
    page.wait_for_timeout(500)  # symbol placement runs on the frames after the tiles arrive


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
    errors = console_errors(page)
    page.goto(base + "/")
    page.fill("#plan-token", PLAN_TOKEN)
    page.dispatch_event("#plan-token", "change")
    page.wait_for_function(MAP_READY, timeout=60_000)
    # The toggles come from the style's layers; the administrative outlines show from the start.
    toggles = page.eval_on_selector_all("#layers input", "els => els.map(e => [e.name, e.checked])")
    assert dict(toggles) == ALL_LAYERS_ON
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
    # The server's own file name.
    assert download.value.suggested_filename == f"SitePlan_{target['id']}.pdf"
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
    assert toggles == ALL_LAYERS_ON
    # Switching a layer off hides it although all layers share the archive's one source.
    page.click("#layers input[name=beacons]")
    for layer in ("beacons-circle", "beacons-label"):
        assert page.evaluate(f"() => window.ravnMap.getLayoutProperty('{layer}', 'visibility')") == "none"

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


def test_map_text_is_drawn_from_glyphs_and_low_zooms_stay_readable(browser, base):
    page = browser.new_page(viewport={"width": 1200, "height": 800})
    errors = console_errors(page)
    glyph_answers: list[int] = []
    page.on("response", lambda r: glyph_answers.append(r.status) if "/glyphs/" in r.url else None)
    page.goto(base + "/")
    page.wait_for_function(MAP_READY, timeout=60_000)

    settle_at(page, 13)
    if SCREENSHOTS:
        page.screenshot(path=str(Path(SCREENSHOTS) / "viewer-z13.png"))
    # No red blanket of beacons; the administrative outlines and their names show.
    assert rendered(page, "beacons-circle") == 0
    assert rendered(page, "lgas-outline") > 0 and rendered(page, "lgas-label") > 0

    settle_at(page, 18)
    if SCREENSHOTS:
        page.screenshot(path=str(Path(SCREENSHOTS) / "viewer-z18.png"))
    # Plot numbers and beacon names are placed by the map library; no HTML label is left.
    assert rendered(page, "plots-label") > 0 and rendered(page, "beacons-label") > 0
    assert page.query_selector_all(".maplibregl-marker, .label") == []
    assert glyph_answers and set(glyph_answers) == {200}
    assert errors == [], "the style loads without a validation error"
    page.close()


def test_search_flies_to_the_parcel_and_highlights_it(browser, base, database_url):
    import asyncio

    from sqlalchemy import text
    from sqlalchemy.ext.asyncio import create_async_engine

    async def pick():
        engine = create_async_engine(database_url)
        try:
            async with engine.connect() as conn:
                return (await conn.execute(text(
                    'SELECT "ID", "file_no" FROM "GIS"."PLOT" ORDER BY "ID" DESC LIMIT 1'))).one()
        finally:
            await engine.dispose()

    from concurrent.futures import ThreadPoolExecutor

    # Playwright's loop runs in this thread; the query gets a thread of its own.
    with ThreadPoolExecutor(1) as pool:
        ident, file_no = pool.submit(asyncio.run, pick()).result()
    page = browser.new_page(viewport={"width": 1200, "height": 800})
    errors = console_errors(page)
    page.goto(base + "/")
    page.wait_for_function(MAP_READY, timeout=60_000)
    page.fill("#search-text", file_no.lower())
    page.click("#search button[type=submit]")
    page.wait_for_selector("#search-results li", timeout=10_000)
    assert file_no in page.inner_text("#search-results li:first-child")
    page.wait_for_function(f"""() => {{ const m = window.ravnMap;
        return m.getZoom() > 17 && !m.isMoving() && m.loaded() &&
               m.queryRenderedFeatures({{layers: ['search-parcel']}}).some(f => f.properties.ID === {ident}); }}""",
                           timeout=60_000)
    # The parcel is in view and no other parcel is outlined.
    outlined = page.evaluate("() => new Set(window.ravnMap.queryRenderedFeatures({layers: ['search-parcel']})"
                             ".map(f => f.properties.ID)).size")
    assert outlined == 1
    assert errors == []
    page.close()


def test_legend_lists_the_land_use_colours_of_the_style(browser, base):
    import httpx

    [fill] = [layer["paint"]["fill-color"] for layer in httpx.get(base + "/style.json").json()["layers"]
              if layer["id"] == "plots-fill"]
    expected = [(fill[i], fill[i + 1]) for i in range(2, len(fill) - 1, 2)] + [("Other", fill[-1])]
    page = browser.new_page()
    page.goto(base + "/")
    page.wait_for_selector("#legend div", timeout=60_000)
    shown = page.eval_on_selector_all("#legend div", "rows => rows.map(r => [r.textContent, r.dataset.colour])")
    assert [tuple(row) for row in shown] == expected and len(expected) > 3
    # The pointer's position, in degrees and in Web Mercator metres.
    page.mouse.move(700, 400)
    readout = page.inner_text("#coords")
    assert "°" in readout and "EPSG:3857" in readout
    assert page.query_selector(".maplibregl-ctrl-attrib") is not None
    assert "cadastral" in page.inner_text(".maplibregl-ctrl-attrib").lower()
    assert httpx.get(base + "/favicon.ico").status_code == 200
    page.close()


def test_phone_popup_buttons_stay_reachable(browser, base):
    page = browser.new_page(viewport={"width": 420, "height": 860}, accept_downloads=True)
    errors = console_errors(page)
    page.goto(base + "/")
    page.wait_for_function(MAP_READY, timeout=60_000)
    # On a phone the panel starts folded and unfolds on demand.
    assert "collapsed" in page.get_attribute("#panel", "class")
    page.click("#panel-toggle")
    page.fill("#plan-token", PLAN_TOKEN)
    page.dispatch_event("#plan-token", "change")
    page.click("#panel-toggle")
    assert "collapsed" in page.get_attribute("#panel", "class")

    target = page.evaluate(FIND_PARCEL, 0)
    assert target is not None
    page.mouse.click(target["x"], target["y"])
    popup = page.wait_for_selector(".maplibregl-popup .parcel", timeout=10_000)
    page.wait_for_function("() => document.querySelector('.parcel input[name=district]').value !== ''",
                           timeout=10_000)
    assert page.eval_on_selector(".parcel input[name=district]", "e => e.readOnly")
    assert page.eval_on_selector(".parcel input[name=cadzone]", "e => e.readOnly")
    # The popup is on screen, below the folded panel.
    fits = page.evaluate("""() => {
        const p = document.querySelector('.maplibregl-popup-content').getBoundingClientRect();
        const panel = document.getElementById('panel').getBoundingClientRect();
        return p.top >= panel.bottom && p.bottom <= innerHeight && p.left >= 0 && p.right <= innerWidth; }""")
    assert fits, "the popup runs under the panel or off the screen"
    # Each button is on screen and nothing covers it.
    for selector in (".parcel button.siteplan", ".parcel button.deedplan"):
        page.eval_on_selector(selector, "e => e.scrollIntoView({block: 'nearest'})")
        uncovered = page.eval_on_selector(selector, """e => { const r = e.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return r.right <= innerWidth && r.bottom <= innerHeight && r.left >= 0 && r.top >= 0 && hit === e; }""")
        assert uncovered, f"{selector} is hidden or covered"
    with page.expect_download(timeout=60_000) as download:
        popup.query_selector("button.siteplan").click()
    assert download.value.suggested_filename == f"SitePlan_{target['id']}.pdf"
    if SCREENSHOTS:
        page.screenshot(path=str(Path(SCREENSHOTS) / "viewer-phone.png"))
    assert errors == []
    page.close()


def test_verify_page_tells_an_issued_plan_from_a_changed_one(browser, base, tmp_path):
    import hashlib

    import httpx

    plot = httpx.get(base + "/search", params={"q": "RES/"}).json()["results"][0]["plot_id"]
    issued = httpx.get(f"{base}/plans/{plot}/siteplan.pdf", headers={"Authorization": f"Bearer {PLAN_TOKEN}"},
                       timeout=120)
    assert issued.status_code == 200
    original = tmp_path / "plan.pdf"
    original.write_bytes(issued.content)
    changed = tmp_path / "changed.pdf"
    changed.write_bytes(issued.content[:-10] + bytes([issued.content[-10] ^ 1]) + issued.content[-9:])

    page = browser.new_page()
    errors = console_errors(page)
    page.goto(base + "/verify")
    page.fill("#plan-token", PLAN_TOKEN)
    page.set_input_files("#file", str(original))
    page.wait_for_selector("#verdict.issued", timeout=30_000)
    verdict = page.inner_text("#verdict")
    assert f"parcel {plot}" in verdict and "site plan" in verdict
    assert hashlib.sha256(issued.content).hexdigest() in page.inner_text("#digest")

    page.set_input_files("#file", str(changed))
    page.wait_for_selector("#verdict.unknown", timeout=30_000)
    assert "Never issued" in page.inner_text("#verdict")

    # Without Web Crypto (plain HTTP to another host) the bundled digest is used; it must agree.
    for size in (0, 3, 55, 56, 64, 65, 1000):
        data = bytes((i * 7 + size) % 256 for i in range(size))
        digest = page.evaluate("bytes => Array.from(ravnSha256(new Uint8Array(bytes)), "
                               "b => b.toString(16).padStart(2, '0')).join('')", list(data))
        assert digest == hashlib.sha256(data).hexdigest(), size
    assert [e for e in errors if "404" not in e] == []  # the changed file's lookup answers 404
    page.close()


OTHER_CLIENT = """<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/static/maplibre/maplibre-gl.css"></head>
<body style="margin:0"><div id="m" style="width:900px;height:700px"></div>
<script src="/static/maplibre/maplibre-gl.js"></script>
<script>window.other = new maplibregl.Map({container: "m", style: "STYLE_URL"});</script></body></html>"""


def test_another_maplibre_page_given_only_the_style_url_shows_the_layers(browser, base):
    page = browser.new_page(viewport={"width": 900, "height": 700})
    errors = console_errors(page)
    page.route(base + "/another-client.html", lambda route: route.fulfill(
        status=200, content_type="text/html", body=OTHER_CLIENT.replace("STYLE_URL", base + "/style.json")))
    page.goto(base + "/another-client.html")
    page.wait_for_function("() => window.other && window.other.loaded() && "
                           "window.other.queryRenderedFeatures({layers: ['plots-fill']}).length > 0", timeout=60_000)
    page.evaluate("() => window.other.jumpTo({zoom: 17.5})")
    page.wait_for_function("() => window.other.loaded() && window.other.areTilesLoaded() && "
                           "['plots-fill', 'roads-line', 'plots-label', 'beacons-circle'].every("
                           "l => window.other.queryRenderedFeatures({layers: [l]}).length > 0)", timeout=60_000)
    assert [e for e in errors if "Failed to load resource" not in e] == []
    page.close()
