// The model page: the column filter and the copy-link button, both shown only when they work.
(function () {
  var filter = document.getElementById('colfilter');
  if (filter) {
    filter.hidden = false;
    filter.addEventListener('input', function () {
      var wanted = filter.value.toLowerCase();
      var rows = document.querySelectorAll('[data-column]');
      for (var i = 0; i < rows.length; i++) {
        var name = rows[i].getAttribute('data-column').toLowerCase();
        rows[i].hidden = wanted !== '' && name.indexOf(wanted) === -1;
      }
    });
  }
  var copy = document.getElementById('copylink');
  if (copy && navigator.clipboard && navigator.clipboard.writeText) {
    copy.hidden = false;
    copy.addEventListener('click', function () {
      navigator.clipboard.writeText(window.location.href).then(function () {
        copy.textContent = 'Copied';
        setTimeout(function () { copy.textContent = 'Copy link'; }, 1500);
      }, function () { /* the clipboard refused */ });
    });
  }
})();
