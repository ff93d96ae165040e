// Counts the pending LAN change down and asks before a segment with
// customers online is deleted.
(function () {
  var pending = document.getElementById("lan-pending");
  var out = document.getElementById("lan-countdown");
  if (pending && out) {
    var left = parseInt(pending.getAttribute("data-seconds"), 10) || 0;
    var tick = function () {
      out.textContent = left + " s";
      if (left > 0) { left -= 1; setTimeout(tick, 1000); }
    };
    tick();
  }
  document.querySelectorAll("form[data-online]").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      var online = parseInt(form.getAttribute("data-online"), 10) || 0;
      var text = online > 0 ? online + " customer(s) on this segment will be disconnected. Delete it?" : "Delete this segment?";
      if (!window.confirm(text)) event.preventDefault();
    });
  });
})();
// A cap's hint, the value in force, follows the unit chosen beside it, so
// the number typed means what the hint shows.
document.querySelectorAll("form.caps input[data-kbps]").forEach(function (input) {
  var select = input.parentElement.querySelector("select");
  select.addEventListener("change", function () {
    var kbps = parseInt(input.getAttribute("data-kbps"), 10) || 0;
    input.placeholder = select.value === "mbps" ? kbps / 1000 + " Mbps" : kbps + " kbps";
  });
});
