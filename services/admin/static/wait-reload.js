// Waits while the box goes down, then polls until the admin answers and
// goes back to the page named by data-return.
(function () {
  var box = document.querySelector('.waiting');
  if (!box) return;
  // On a page that waits only after a given message key.
  var when = box.getAttribute('data-when');
  if (when && window.location.search.indexOf(when) < 0) return;
  var target = box.getAttribute('data-return');
  var state = document.getElementById('wait-state');
  function poll() {
    fetch(target, { cache: 'no-store', redirect: 'manual' })
      .then(function (r) {
        if (r.ok || r.type === 'opaqueredirect') { window.location.href = target; return; }
        setTimeout(poll, 3000);
      })
      .catch(function () {
        state.textContent = 'Still waiting…';
        setTimeout(poll, 3000);
      });
  }
  setTimeout(poll, parseInt(box.getAttribute('data-wait-ms'), 10) || 15000);
})();
