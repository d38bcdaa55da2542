// The catalog page: checkboxes apply at once and the focus comes back to the one changed; "/"
// jumps to the search field.
(function () {
  var form = document.getElementById('facets');
  if (!form) return;
  form.classList.add('live');
  var key = 'nuv-catalog-focus';
  try {
    var stored = window.sessionStorage.getItem(key);
    window.sessionStorage.removeItem(key);
    if (stored) {
      var element = document.getElementById(stored);
      if (element) element.focus();
    }
  } catch (error) { /* storage unavailable */ }
  form.addEventListener('change', function (event) {
    var target = event.target;
    if (!target || target.type !== 'checkbox') return;
    try { window.sessionStorage.setItem(key, target.id); } catch (error) { /* storage unavailable */ }
    form.submit();
  });
  window.addEventListener('keydown', function (event) {
    if (event.key !== '/') return;
    var search = document.getElementById('catq');
    var active = document.activeElement;
    if (!search || active === search) return;
    if (active && (active.tagName === 'INPUT' || active.tagName === 'TEXTAREA')) return;
    event.preventDefault();
    search.focus();
  });
})();
