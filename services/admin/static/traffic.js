// The traffic table: GET /api/traffic now and every 3 s, sortable by any
// column (the server's order until a header is clicked).
(function () {
  var table = document.getElementById("traffic-table");
  var body = table.querySelector("tbody");
  var rows = [], sortKey = null, sortDir = 1;

  function bytes(n) {
    if (n >= 1073741824) return (n / 1073741824).toFixed(1) + " GB";
    if (n >= 1048576) return (n / 1048576).toFixed(0) + " MB";
    if (n >= 1024) return (n / 1024).toFixed(0) + " KB";
    return n + " B";
  }

  // The stored keys of a row in the operator's words.
  var ROLES = { esp: "remote unit", infra: "reserved address", unknown: "unknown device" };
  var STATUSES = { "no-voucher": "no voucher", "": "no holder" };

  function note(r) {
    if (r.unbound) return (r.hostname ? r.hostname + " · " : "") + (ROLES[r.role] || r.role) + (r.online ? "" : " · offline");
    if (r.sharing) return r.sharing.state + (r.sharing.busy ? " · busy" : "");
    return "no address seen";
  }

  // Each cell carries its column's name, which a phone shows beside it.
  var labels = Array.prototype.map.call(table.querySelectorAll("thead th"), function (th) { return th.textContent.trim(); });

  function cell(tr, text, cls) {
    var td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    if (tr.children.length > 0) td.dataset.label = labels[tr.children.length];
    tr.appendChild(td);
    return td;
  }

  function render() {
    var shown = rows.slice();
    if (sortKey) {
      var numeric = table.querySelector('th[data-key="' + sortKey + '"]').hasAttribute("data-numeric");
      shown.sort(function (a, b) {
        var x = sortKey === "note" ? note(a) : a[sortKey], y = sortKey === "note" ? note(b) : b[sortKey];
        if (numeric) return (x - y) * sortDir;
        return String(x).localeCompare(String(y), undefined, { numeric: true }) * sortDir;
      });
    }
    body.replaceChildren();
    shown.forEach(function (r) {
      var tr = document.createElement("tr");
      tr.dataset.ip = r.ip;
      // The live rates next to the address: what a phone shows without scrolling.
      cell(tr, r.ip || "—", "mono");
      // A class row without its class on the WAN says so instead of
      // showing 0 as a count.
      var upCounted = r.up_counted !== false;
      cell(tr, QuilletCharts.kbps(r.down_kbps), "num");
      cell(tr, upCounted ? QuilletCharts.kbps(r.up_kbps) : "not counted", upCounted ? "num" : "num muted");
      cell(tr, r.code || "—", "mono");
      var st = cell(tr, "");
      var badge = document.createElement("span");
      badge.className = "status " + r.status;
      badge.textContent = STATUSES[r.status || ""] || r.status;
      st.appendChild(badge);
      cell(tr, bytes(r.down_bytes), "num");
      cell(tr, upCounted ? bytes(r.up_bytes) : "not counted", upCounted ? "num" : "num muted");
      cell(tr, r.mac || "—", "mono");
      cell(tr, note(r), r.sharing ? "verdict " + r.sharing.state : "");
      body.appendChild(tr);
    });
    var down = 0, up = 0, uncounted = false;
    rows.forEach(function (r) { down += r.down_kbps; up += r.up_kbps; if (r.up_counted === false) uncounted = true; });
    document.getElementById("client-count").textContent = String(rows.length);
    document.getElementById("total-down").textContent = QuilletCharts.kbps(down);
    document.getElementById("total-up").textContent = uncounted ? "not counted" : QuilletCharts.kbps(up);
    document.getElementById("upload-note").hidden = !uncounted;
  }

  table.querySelectorAll("th[data-key] button").forEach(function (button) {
    button.addEventListener("click", function () {
      var th = button.parentElement, key = th.dataset.key;
      sortDir = sortKey === key ? -sortDir : (th.hasAttribute("data-numeric") ? -1 : 1);
      sortKey = key;
      table.querySelectorAll("th").forEach(function (h) { h.removeAttribute("aria-sort"); });
      th.setAttribute("aria-sort", sortDir > 0 ? "ascending" : "descending");
      render();
    });
  });

  function poll() {
    fetch("/api/traffic", { credentials: "same-origin" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(function (data) {
        rows = data.clients;
        render();
        document.getElementById("traffic-updated").textContent = "Updated " + new Date().toLocaleTimeString();
      })
      .catch(function (e) { document.getElementById("traffic-updated").textContent = "Update failed: " + e.message; })
      .finally(function () { setTimeout(poll, 3000); });
  }
  poll();
})();
