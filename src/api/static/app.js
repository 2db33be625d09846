// Placeholder console script: shows whether /health answers.
(function () {
  var el = document.getElementById('status');
  if (!el) return;
  fetch('/health').then(function (r) {
    el.textContent = 'Status: ' + (r.ok ? 'ok' : 'HTTP ' + r.status);
  }).catch(function () {
    el.textContent = 'Status: unreachable';
  });
})();
