// The dashboard between page loads: health, clients and clock from
// /api/network-status every 10 s, the WAN rate from /api/wan-throughput
// every 3 s (kept for the last 10 minutes), the history and sales charts
// from /api/history and /api/stats for the range chosen.
(function () {
  var DOWN = "#0369a1", UP = "#c2410c";
  var wan = [];

  function getJson(url) {
    return fetch(url, { credentials: "same-origin" }).then(function (r) {
      if (!r.ok) throw new Error(url + ": HTTP " + r.status);
      return r.json();
    });
  }
  function text(id, value) { document.getElementById(id).textContent = String(value); }
  function counted(n, noun) { return n + " " + noun + (n === 1 ? "" : "s"); }
  function every(ms, task) {
    var run = function () { task().catch(function () {}).finally(function () { setTimeout(run, ms); }); };
    run();
  }

  function showCores() {
    document.querySelectorAll("#cpu-cores span").forEach(function (bar) { bar.style.height = Math.max(2, Number(bar.dataset.pct)) + "%"; });
  }
  function showMeters() {
    ["mem-meter", "disk-meter"].forEach(function (id) {
      var m = document.getElementById(id);
      m.style.width = Math.min(100, Number(m.dataset.pct)) + "%";
    });
  }
  function showClock(clock) {
    text("clock-state", clock.synchronized === true ? "Synchronised" : clock.synchronized === false ? "Not synchronised" : "Unknown");
    text("clock-source", clock.source);
  }

  every(10000, function () {
    return getJson("/api/network-status").then(function (s) {
      var h = s.system;
      text("connected-clients", s.connected_clients);
      text("cpu-used", h.cpu_used_pct);
      var cores = document.getElementById("cpu-cores");
      cores.replaceChildren();
      h.cpu_cores.forEach(function (pct) {
        var bar = document.createElement("span");
        bar.dataset.pct = String(pct);
        bar.title = pct + "%";
        cores.appendChild(bar);
      });
      showCores();
      text("cpu-temp", h.cpu_temp_c === null ? "–" : h.cpu_temp_c + " °C");
      text("mem-used", h.mem_used_pct);
      text("mem-available", h.mem_available);
      text("mem-total", h.mem_total);
      text("disk-used", h.disk_used_pct);
      text("disk-free", h.disk_free);
      text("disk-total", h.disk_total);
      document.getElementById("mem-meter").dataset.pct = String(h.mem_used_pct);
      document.getElementById("disk-meter").dataset.pct = String(h.disk_used_pct);
      showMeters();
      showClock(s.clock);
    });
  });

  every(3000, function () {
    return getJson("/api/wan-throughput").then(function (w) {
      var now = Date.now() / 1000;
      wan.push({ t: now, down: w.down_kbps, up: w.up_kbps });
      wan = wan.filter(function (p) { return p.t >= now - 600; });
      text("wan-down", QuilletCharts.kbps(w.down_kbps));
      text("wan-up", QuilletCharts.kbps(w.up_kbps));
      text("wan-down-pct", w.down_pct);
      text("wan-up-pct", w.up_pct);
      QuilletCharts.line(document.getElementById("wan-chart"), [
        { color: DOWN, points: wan.map(function (p) { return { x: p.t, y: p.down }; }) },
        { color: UP, points: wan.map(function (p) { return { x: p.t, y: p.up }; }) },
      ], QuilletCharts.kbps);
    });
  });

  // A row of range chips: the chosen one pressed, its chart redrawn.
  function ranges(groupId, draw) {
    var group = document.getElementById(groupId);
    var pick = function (range) {
      group.dataset.filter = range;
      group.querySelectorAll("button").forEach(function (b) { b.setAttribute("aria-pressed", String(b.value === range)); });
      return draw(range);
    };
    group.querySelectorAll("button").forEach(function (b) { b.addEventListener("click", function () { pick(b.value); }); });
    return function () { return pick(group.dataset.filter); };
  }

  var history = ranges("history-ranges", function (range) {
    return getJson("/api/history?range=" + encodeURIComponent(range)).then(function (s) {
      QuilletCharts.line(document.getElementById("history-chart"), [
        { color: DOWN, points: s.points.map(function (p) { return { x: p.ts, y: p.down_kbps }; }) },
        { color: UP, points: s.points.map(function (p) { return { x: p.ts, y: p.up_kbps }; }) },
      ], QuilletCharts.kbps);
    });
  });
  var stats = ranges("stats-ranges", function (range) {
    return getJson("/api/stats?range=" + encodeURIComponent(range)).then(function (s) {
      text("stats-summary", "₱" + s.total_pesos + " from " + counted(s.total_count, "voucher") + " · " +
        counted(s.unique_customers, "customer") + ", " + s.repeat_customers + " came back");
      QuilletCharts.line(document.getElementById("stats-chart"), [
        { color: DOWN, points: s.revenue.map(function (p) { return { x: p.ts, y: p.pesos }; }) },
      ], function (v) { return "₱" + (v === Math.round(v) ? v : v.toFixed(2)); },
      { bucket: s.by_day ? 86400 : 3600, dates: s.by_day });
    });
  });
  every(60000, history);
  every(60000, stats);
  showCores();
  showMeters();
  showClock({ synchronized: document.getElementById("clock-state").dataset.synchronized === "true" ? true :
    document.getElementById("clock-state").dataset.synchronized === "false" ? false : null,
    source: document.getElementById("clock-source").textContent });
})();
