// Shows only the fields of the chosen WAN mode; says how a host name with
// capitals will be stored, and what a name that cannot be used lacks.
(function () {
  var radios = document.querySelectorAll('input[name="mode"]');
  function update() {
    radios.forEach(function (r) {
      var box = document.getElementById('fields-' + r.value);
      if (box) box.classList.toggle('shown', r.checked);
    });
  }
  radios.forEach(function (r) { r.addEventListener('change', update); });
  update();

  var name = document.getElementById('hostname');
  var stored = document.getElementById('hostname-stored');
  if (!name || !stored) return;
  function check() {
    var typed = name.value.trim();
    var lower = typed.toLowerCase();
    stored.hidden = typed === lower || name.validity.patternMismatch;
    stored.querySelector('strong').textContent = lower;
    name.setCustomValidity(name.validity.patternMismatch
      ? 'Use 3 to 32 letters, digits or hyphens, not beginning or ending with a hyphen: no spaces, dots or other signs.'
      : '');
  }
  name.addEventListener('input', check);
  check();
})();
