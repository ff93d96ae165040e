// Delete buttons ask first; ledger times show in the browser's clock; the
// count field is usable only while counting is switched on.
(function () {
  document.querySelectorAll('form.confirm').forEach(function (form) {
    form.addEventListener('submit', function (event) {
      if (!window.confirm(form.dataset.confirm)) event.preventDefault();
    });
  });
  document.querySelectorAll('td.when').forEach(function (cell) {
    var unix = Number(cell.dataset.unix);
    if (unix > 0) cell.textContent = new Date(unix * 1000).toLocaleString();
  });
  document.querySelectorAll('.collect-form').forEach(function (form) {
    var toggle = form.querySelector('.count-switch');
    var field = form.querySelector('.count-field');
    var sync = function () { field.disabled = !toggle.checked; };
    toggle.addEventListener('change', sync);
    sync();
  });
})();
