// Live status of the pin looper and the pulse finder: polls their state
// while a run is active, once otherwise.
(function () {
  'use strict';
  var POLL_MS = 1000;

  function field(panel, name) { return panel.querySelector('[data-field="' + name + '"]'); }
  function setText(el, text) { if (el) el.textContent = text; }
  function clock(unix) { return new Date(unix * 1000).toLocaleTimeString(); }

  function showLooper(panel, s) {
    setText(field(panel, 'state'), s.active ? (s.stop_requested ? 'stopping' : 'running')
      : (s.last_finished_at ? (s.completed ? 'completed' : 'stopped') : 'idle'));
    setText(field(panel, 'line'), s.current_line === null ? '—' : s.current_label);
    setText(field(panel, 'phase'), s.current_phase ? s.current_phase + ' (' + s.phase_remaining + ' s left)' : '—');
    setText(field(panel, 'elapsed'), s.active ? s.elapsed_total + ' s' : '—');
  }

  function showFinder(panel, s) {
    setText(field(panel, 'state'), s.active ? (s.stop_requested ? 'stopping' : 'listening')
      : (s.last_finished_at ? 'stopped' : 'idle'));
    setText(field(panel, 'watched'), s.watched.length + ' line(s), ' + s.skipped.length + ' skipped');
    setText(field(panel, 'elapsed'), s.active ? s.elapsed_total + ' s' : '—');
    var skipped = document.getElementById('finder-skipped');
    skipped.replaceChildren();
    s.skipped.forEach(function (e) {
      var li = document.createElement('li');
      li.textContent = e.label + ': ' + e.error;
      skipped.appendChild(li);
    });
    var body = document.getElementById('finder-events');
    body.replaceChildren();
    s.events.slice().reverse().forEach(function (e) {
      var tr = document.createElement('tr');
      [clock(e.ts_unix), e.label].forEach(function (text) {
        var td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
    if (s.events_dropped > 0) {
      var more = document.createElement('tr');
      var td = document.createElement('td');
      td.colSpan = 2;
      td.textContent = '… and ' + s.events_dropped + ' more edges not listed';
      more.appendChild(td);
      body.appendChild(more);
    }
  }

  function watch(id, show) {
    var panel = document.getElementById(id);
    if (!panel) return;
    function poll() {
      fetch(panel.dataset.stateUrl, { credentials: 'same-origin' })
        .then(function (r) { return r.ok ? r.json() : null; })
        .then(function (s) {
          if (!s) return;
          show(panel, s);
          if (s.active) setTimeout(poll, POLL_MS);
        })
        .catch(function () { setTimeout(poll, POLL_MS * 5); });
    }
    poll();
  }

  watch('looper-status', showLooper);
  watch('finder-status', showFinder);
}());
