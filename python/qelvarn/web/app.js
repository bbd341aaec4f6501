"use strict";
// The search page: asks the JSON API and shows the hits as a grid of drawings.
(function () {
  const $ = (id) => document.getElementById(id);
  const api = (db) => "/api/databases/" + encodeURIComponent(db);

  function setStatus(text, isError) {
    $("status").textContent = text;
    $("status").className = isError ? "error" : "";
  }

  function params() {
    const p = new URLSearchParams();
    p.set("query", $("query").value.trim());
    p.set("threshold", $("threshold").value || "0.7");
    if ($("limit").value) p.set("limit", $("limit").value);
    return p;
  }

  function card(db, hit) {
    const div = document.createElement("div");
    div.className = "hit";
    const img = document.createElement("img");
    img.alt = hit.smiles;
    img.src = api(db) + "/depiction?id=" + encodeURIComponent(hit.id);
    const head = document.createElement("div");
    const link = document.createElement("a");
    link.className = "id";
    link.href = api(db) + "/molecules/" + encodeURIComponent(hit.id);
    link.textContent = hit.id;
    const score = document.createElement("span");
    score.className = "score";
    score.textContent = hit.score.toFixed(3);
    head.append(link, score);
    const smiles = document.createElement("div");
    smiles.className = "smiles";
    smiles.textContent = hit.smiles;
    div.append(img, head, smiles);
    return div;
  }

  async function search(event) {
    event.preventDefault();
    const db = $("database").value;
    const p = params();
    if (!p.get("query")) return;
    setStatus("Searching…", false);
    $("results").replaceChildren();
    $("downloads").hidden = true;
    let answer;
    try {
      const response = await fetch(api(db) + "/search?" + p.toString());
      answer = await response.json();
      if (!response.ok) {
        setStatus(answer.detail || ("error " + response.status), true);
        return;
      }
    } catch (err) {
      setStatus("The service did not answer: " + err, true);
      return;
    }
    $("results").replaceChildren(...answer.hits.map((h) => card(db, h)));
    let text = answer.count + (answer.count === 1 ? " hit" : " hits") + " at Tanimoto ≥ " +
      answer.threshold + " (query read as " + answer.query_type + ")";
    if (answer.truncated) text += "; cut at the service's limit";
    setStatus(text, false);
    p.set("format", "csv");
    $("csv-link").href = api(db) + "/search?" + p.toString();
    $("downloads").hidden = answer.count === 0;
  }

  async function start() {
    try {
      const dbs = await (await fetch("/api/databases")).json();
      for (const db of dbs) {
        const option = document.createElement("option");
        option.value = db.name;
        option.textContent = db.name + " (" + db.molecules + " molecules)";
        $("database").append(option);
      }
      $("db-summary").textContent = dbs.map((d) => d.name).join(", ");
    } catch (err) {
      setStatus("Cannot list the databases: " + err, true);
    }
    $("search-form").addEventListener("submit", search);
    document.body.dataset.ready = "true";
  }
  start();
})();
