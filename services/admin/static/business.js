// Delete buttons ask first; the count field is usable only while counting
// is switched on.
(function () {
  document.querySelectorAll('form.confirm').forEach(function (form) {
    form.addEventListener('submit', function (event) {
      if (!window.confirm(form.dataset.confirm)) event.preventDefault();
    });
  });
  document.querySelectorAll('.collect-form').forEach(function (form) {
    var toggle = form.querySelector('.count-switch');
    var field = form.querySelector('.count-field');
    var sync = function () { field.disabled = !toggle.checked; };
    toggle.addEventListener('change', sync);
    sync();
  });
})();
