"""The search page in a real headless browser against a running service."""
import gzip
import os
import shutil
import socket
import threading
import time

import pytest

from conftest import SAMPLE

pytest.importorskip("fastapi")
pytest.importorskip("rdkit")
webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
uvicorn = pytest.importorskip("uvicorn")

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from qelvarn import service  # noqa: E402
from qelvarn.database import create_db  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or "/usr/lib/chromium/chromedriver"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    where = tmp_path_factory.mktemp("page")
    with gzip.open(SAMPLE, "rt") as src, open(where / "src.tsv", "w") as out:
        for k, line in enumerate(src):
            if k > 400:
                break
            out.write(line)
    create_db(where / "page.h5", str(where / "src.tsv"), progress=False)
    with open(where / "src.tsv") as fh:
        rows = [line.rstrip("\n").split("\t") for line in fh][1:]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    app = service.create_app([str(where / "page.h5")])
    srv = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning"))
    thread = threading.Thread(target=srv.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 20
    while not srv.started and time.monotonic() < deadline:
        time.sleep(0.05)
    assert srv.started
    yield f"http://127.0.0.1:{port}", rows
    srv.should_exit = True
    thread.join(10)


@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None or not os.path.exists(DRIVER):
        pytest.skip("no chromium and chromium-driver here (apt-get install chromium "
                    "chromium-driver)")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1200,900"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    yield driver
    driver.quit()


def test_search_page_shows_a_grid_of_depictions(server, browser):
    url, rows = server
    mol_id, smiles = rows[17][0], rows[17][1]
    browser.get(url + "/")
    wait = WebDriverWait(browser, 20)
    wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))
    assert "page" in browser.find_element(By.ID, "database").text
    box = browser.find_element(By.ID, "query")
    box.send_keys(smiles)
    threshold = browser.find_element(By.ID, "threshold")
    threshold.clear()
    threshold.send_keys("0.3")
    browser.find_element(By.ID, "search-button").click()
    wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "#results .hit")))
    cards = browser.find_elements(By.CSS_SELECTOR, "#results .hit")
    first = cards[0]
    assert first.find_element(By.CSS_SELECTOR, ".id").text == mol_id
    assert first.find_element(By.CSS_SELECTOR, ".score").text == "1.000"
    assert first.find_element(By.CSS_SELECTOR, ".smiles").text == smiles
    assert first.find_element(By.CSS_SELECTOR, ".id").get_attribute("href").endswith(
        f"/api/databases/page/molecules/{mol_id}")
    # The drawing is the server's SVG, loaded and laid out by the browser.
    img = first.find_element(By.TAG_NAME, "img")
    wait.until(lambda d: d.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth > 0", img))
    assert "/depiction?id=" in img.get_attribute("src")
    status = browser.find_element(By.ID, "status").text
    assert f"{len(cards)} hit" in status
    csv_link = browser.find_element(By.ID, "csv-link").get_attribute("href")
    assert "format=csv" in csv_link
    # A pasted identifier searches with that stored molecule.
    other = rows[42][0]
    box.clear()
    box.send_keys(other)
    browser.find_element(By.ID, "search-button").click()
    wait.until(lambda d: "read as id" in d.find_element(By.ID, "status").text)
    assert browser.find_element(By.CSS_SELECTOR, "#results .hit .id").text == other
    # An unparsable query shows the service's reason instead of a grid.
    box.clear()
    box.send_keys("C1CC((")
    browser.find_element(By.ID, "search-button").click()
    wait.until(lambda d: "cannot search" in d.find_element(By.ID, "status").text)
    assert not browser.find_elements(By.CSS_SELECTOR, "#results .hit")


def test_api_documentation_renders_from_local_files(server, browser):
    if not service._swagger_assets():
        pytest.skip("swagger-ui-py is not installed: /docs loads Swagger UI from a CDN")
    url, _ = server
    browser.get(url + "/docs")
    WebDriverWait(browser, 20).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, ".opblock-summary-path"))
    paths = {e.text.replace("\u200b", "") for e in
             browser.find_elements(By.CSS_SELECTOR, ".opblock-summary-path")}
    assert "/api/databases/{name}/search" in paths
