// The portal preview follows the portal form: values not yet saved go to
// the preview as query overrides, a moment after the last change.
(() => {
  const form = document.getElementById("portal-form");
  const frame = document.getElementById("portal-preview");
  if (!form || !frame) return;
  const overrides = {
    portal_business_name: "title", portal_welcome_message: "welcome", portal_theme_color: "accent",
    portal_bg_color: "bg", portal_card_color: "card", portal_text_color: "text",
    portal_card_border_color: "cardborder", portal_insert_coin_label: "label",
    portal_coin_countdown_secs: "countdown",
  };
  let page = "";
  let timer = 0;
  const show = () => {
    const query = new URLSearchParams();
    if (page) query.set("page", page);
    for (const [field, key] of Object.entries(overrides)) {
      const input = form.elements[field];
      if (input && input.value !== "") query.set(key, input.value);
    }
    if (form.elements.banner_remove && form.elements.banner_remove.checked) query.set("nobanner", "1");
    frame.src = "/customization/preview?" + query.toString();
  };
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(show, 300);
  };
  form.addEventListener("input", later);
  form.addEventListener("change", later);
  for (const link of document.querySelectorAll("[data-preview-page]")) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      page = link.dataset.previewPage;
      show();
    });
  }
})();
