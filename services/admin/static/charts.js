// Line charts drawn as inline SVG: one or more series of {x, y} points on a
// shared time axis, with a few grid lines and their values.
var QuilletCharts = (function () {
  var NS = "http://www.w3.org/2000/svg";
  // left: the least room for the value labels, which are measured.
  var PAD = { left: 32, right: 8, top: 8, bottom: 22 };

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

  function timeLabel(ts, span, dates) {
    var d = new Date(ts * 1000);
    if (dates || span > 2 * 86400) return (d.getMonth() + 1) + "/" + d.getDate();
    var two = function (n) { return String(n).padStart(2, "0"); };
    var hm = two(d.getHours()) + ":" + two(d.getMinutes());
    // A few minutes of polls would otherwise show one minute four times.
    return span < 300 ? hm + ":" + two(d.getSeconds()) : hm;
  }

  // svg: the <svg class="chart"> element; series: [{color, points: [{x, y}]}];
  // format: how a y value is written on the axis; opts.bucket: the seconds
  // one point stands for (a lone point gets that much room on each side),
  // opts.dates: the axis names days, not times.
  function line(svg, series, format, opts) {
    opts = opts || {};
    var bucket = opts.bucket || 60;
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
    // One moment alone: the axis spans the bucket before it and the point
    // is drawn as a dot at its end. Nothing is drawn past the last point,
    // which for a live chart is now.
    if (x1 === x0) x0 -= bucket;
    var top = niceMax(Math.max.apply(null, ys));
    // The plot starts right of the widest value label, so none is cut off.
    var labels = [0, 1, 2, 3, 4].map(function (i) {
      var t = el("text", { "text-anchor": "end" }, svg);
      t.textContent = format(top * i / 4);
      return t;
    });
    var left = Math.max(PAD.left, 10 + Math.ceil(Math.max.apply(null, labels.map(function (t) { return t.getBBox().width; }))));
    var iw = w - left - PAD.right, ih = h - PAD.top - PAD.bottom;
    var sx = function (x) { return left + (x - x0) / (x1 - x0) * iw; };
    var sy = function (y) { return PAD.top + ih - y / top * ih; };
    labels.forEach(function (t, i) {
      var y = sy(top * i / 4);
      el("line", { x1: left, x2: w - PAD.right, y1: y, y2: y, class: "grid" }, svg);
      t.setAttribute("x", String(left - 6));
      t.setAttribute("y", String(y + 4));
    });
    // Day labels fall on the days themselves, never twice the same day.
    var ticks = opts.dates ? xs.filter(function (x, k) { return xs.indexOf(x) === k; }).sort(function (a, b) { return a - b; })
      : [0, 1, 2, 3].map(function (j) { return x0 + (x1 - x0) * j / 3; });
    if (ticks.length > 4) ticks = [0, 1, 2, 3].map(function (j) { return ticks[Math.round((ticks.length - 1) * j / 3)]; });
    ticks.forEach(function (x, j) {
      var edge = ticks.length > 1;
      el("text", { x: sx(x), y: h - 6, "text-anchor": edge && j === 0 ? "start" : edge && j === ticks.length - 1 ? "end" : "middle" }, svg)
        .textContent = timeLabel(x, x1 - x0, opts.dates);
    });
    series.forEach(function (s) {
      if (s.points.length === 0) return;
      var d = s.points.map(function (p, k) { return (k ? "L" : "M") + sx(p.x).toFixed(1) + " " + sy(p.y).toFixed(1); });
      el("path", { d: d.join(" "), class: "line", stroke: s.color }, svg);
      if (s.points.length === 1)
        el("circle", { cx: sx(s.points[0].x).toFixed(1), cy: sy(s.points[0].y).toFixed(1), r: 4, class: "dot", fill: s.color }, svg);
    });
  }

  function kbps(v) {
    if (v >= 1000) return (v / 1000).toFixed(v >= 10000 ? 0 : 1) + " Mbps";
    // Axis steps of a quiet link fall between whole kbps.
    return (v >= 10 || v === Math.round(v) ? Math.round(v) : Number(v.toFixed(2))) + " kbps";
  }

  return { line: line, kbps: kbps };
})();
