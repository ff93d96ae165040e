// Shows only the fields of the chosen WAN mode.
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
})();
