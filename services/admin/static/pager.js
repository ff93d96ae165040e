// Previous/next buttons of a list page, from the offset, page size and total
// that the page carries; out-of-range buttons are hidden.
document.querySelectorAll("form[data-pager]").forEach(function (form) {
  var offset = Number(form.dataset.offset), size = Number(form.dataset.pageSize), total = Number(form.dataset.total);
  var prev = form.querySelector("[data-prev]"), next = form.querySelector("[data-next]");
  prev.value = String(Math.max(0, offset - size));
  next.value = String(offset + size);
  prev.hidden = offset <= 0;
  next.hidden = offset + size >= total;
  var shown = form.querySelector("[data-shown]");
  if (total > 0) shown.textContent = (offset + 1) + "–" + Math.min(offset + size, total) + " of " + total;
  else shown.textContent = "Nothing to show";
});
// The chip of the status filter in force.
document.querySelectorAll("[data-filter]").forEach(function (group) {
  group.querySelectorAll("button[value]").forEach(function (b) {
    b.setAttribute("aria-pressed", String(b.value === group.dataset.filter));
  });
});
