// The banner upload answers JSON: send it in the background, show a refusal
// under the field, and reload on success so the staged picture shows.
(function () {
  var form = document.getElementById('banner-upload-form');
  var error = document.getElementById('banner-upload-error');
  if (!form || !error) return;
  var button = form.querySelector('button');
  function refuse(text) {
    error.textContent = text;
    error.hidden = false;
    button.disabled = false;
  }
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    error.hidden = true;
    button.disabled = true;
    fetch(form.action, { method: 'POST', body: new FormData(form), credentials: 'same-origin' })
      .then(function (res) {
        // A session that ended is sent to the login page.
        if (res.redirected) { window.location.href = res.url; return null; }
        return res.json();
      })
      .then(function (answer) {
        if (!answer) return;
        if (answer.ok) { window.location.href = '/customization?flash=banner_uploaded#banner'; return; }
        refuse(answer.error || 'The upload was refused.');
      })
      .catch(function () {
        // A session that ended is answered before the upload is read, and
        // the browser may see only the connection closing: ask the login
        // page, which sends a live session on to the dashboard.
        fetch('/login', { credentials: 'same-origin', redirect: 'manual' })
          .then(function (res) {
            if (res.type !== 'opaqueredirect' && res.ok) { window.location.href = '/login'; return; }
            refuse('The upload did not get through. Try again.');
          })
          .catch(function () { refuse('The upload did not get through. Try again.'); });
      });
  });
})();
