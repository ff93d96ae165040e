// Line charts drawn as inline SVG: one or more series of {x, y} points on a
// shared time axis, with a few grid lines and their values.
var QuilletCharts = (function () {
  var NS = "http://www.w3.org/2000/svg";
  var PAD = { left: 48, right: 8, top: 8, bottom: 22 };

  function el(name, attrs, parent) {
    var node = document.createElementNS(NS, name);
    Object.keys(attrs).forEach(function (k) { node.setAttribute(k, String(attrs[k])); });
    if (parent) parent.appendChild(node);
    return node;
  }

  function niceMax(v) {
    if (!(v > 0)) return 1;
    var step = Math.pow(10, Math.floor(Math.log10(v)));
    for (var m of [1, 2, 2.5, 5, 10]) if (m * step >= v) return m * step;
    return 10 * step;
  }

  function timeLabel(ts, span) {
    var d = new Date(ts * 1000);
    if (span > 2 * 86400) return (d.getMonth() + 1) + "/" + d.getDate();
    return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
  }

  // svg: the <svg class="chart"> element; series: [{color, points: [{x, y}]}];
  // format: how a y value is written on the axis.
  function line(svg, series, format) {
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    var box = svg.getBoundingClientRect();
    var w = Math.max(200, Math.round(box.width)), h = Math.max(120, Math.round(box.height));
    svg.setAttribute("viewBox", "0 0 " + w + " " + h);
    var all = [];
    series.forEach(function (s) { all = all.concat(s.points); });
    if (all.length === 0) {
      el("text", { x: w / 2, y: h / 2, "text-anchor": "middle" }, svg).textContent = "No data yet";
      return;
    }
    var xs = all.map(function (p) { return p.x; }), ys = all.map(function (p) { return p.y; });
    var x0 = Math.min.apply(null, xs), x1 = Math.max.apply(null, xs);
    if (x1 === x0) x1 = x0 + 1;
    var top = niceMax(Math.max.apply(null, ys));
    var iw = w - PAD.left - PAD.right, ih = h - PAD.top - PAD.bottom;
    var sx = function (x) { return PAD.left + (x - x0) / (x1 - x0) * iw; };
    var sy = function (y) { return PAD.top + ih - y / top * ih; };
    for (var i = 0; i <= 4; i++) {
      var v = top * i / 4, y = sy(v);
      el("line", { x1: PAD.left, x2: w - PAD.right, y1: y, y2: y, class: "grid" }, svg);
      el("text", { x: PAD.left - 6, y: y + 4, "text-anchor": "end" }, svg).textContent = format(v);
    }
    for (var j = 0; j <= 3; j++) {
      var x = x0 + (x1 - x0) * j / 3;
      el("text", { x: sx(x), y: h - 6, "text-anchor": j === 0 ? "start" : j === 3 ? "end" : "middle" }, svg)
        .textContent = timeLabel(x, x1 - x0);
    }
    series.forEach(function (s) {
      if (s.points.length === 0) return;
      var d = s.points.map(function (p, k) { return (k ? "L" : "M") + sx(p.x).toFixed(1) + " " + sy(p.y).toFixed(1); });
      el("path", { d: d.join(" "), class: "line", stroke: s.color }, svg);
    });
  }

  function kbps(v) {
    if (v >= 1000) return (v / 1000).toFixed(v >= 10000 ? 0 : 1) + " Mbps";
    // Axis steps of a quiet link fall between whole kbps.
    return (v >= 10 || v === Math.round(v) ? Math.round(v) : Number(v.toFixed(2))) + " kbps";
  }

  return { line: line, kbps: kbps };
})();
