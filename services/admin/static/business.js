// The count field is usable only while counting is switched on.
(function () {
  document.querySelectorAll('.collect-form').forEach(function (form) {
    var toggle = form.querySelector('.count-switch');
    var field = form.querySelector('.count-field');
    var sync = function () { field.disabled = !toggle.checked; };
    toggle.addEventListener('change', sync);
    sync();
  });
})();
