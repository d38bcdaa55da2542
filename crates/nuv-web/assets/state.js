(function () {
  'use strict';
  var live = document.getElementById('st-live');
  function announce(message) {
    if (!live) return;
    live.textContent = '';
    setTimeout(function () { live.textContent = message; }, 50);
  }

  function copied(button) {
    button.classList.add('copied');
    setTimeout(function () { button.classList.remove('copied'); }, 1200);
    announce('Copied');
  }

  function refused(button, source) {
    if (source) {
      var range = document.createRange();
      range.selectNodeContents(source);
      var selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
    announce('Selected: press Ctrl+C to copy');
  }

  function copyText(text, button, source) {
    if (!navigator.clipboard || !navigator.clipboard.writeText) {
      refused(button, source);
      return;
    }
    navigator.clipboard.writeText(text).then(function () { copied(button); }, function () { refused(button, source); });
  }

  var buttons = document.querySelectorAll('button[data-copy]');
  for (var i = 0; i < buttons.length; i++) {
    buttons[i].addEventListener('click', function (event) {
      var button = event.currentTarget;
      var previous = button.previousElementSibling;
      copyText(button.getAttribute('data-copy'), button, previous && previous.tagName === 'CODE' ? previous : null);
    });
  }

  var jsonButtons = document.querySelectorAll('button[data-copy-url]');
  for (var j = 0; j < jsonButtons.length; j++) {
    jsonButtons[j].addEventListener('click', function (event) {
      var button = event.currentTarget;
      var url = new URL(button.getAttribute('data-copy-url'), window.location.href);
      fetch(url, { cache: 'no-store' }).then(function (response) { return response.json(); }).then(function (answer) {
        copyText(JSON.stringify(answer, null, 2), button, null);
      }).catch(function () { announce("Couldn't copy: the server didn't answer"); });
    });
  }

  var facets = document.querySelectorAll('details.st-facet');
  for (var k = 0; k < facets.length; k++) {
    facets[k].addEventListener('toggle', function (event) {
      if (!event.currentTarget.open) return;
      for (var m = 0; m < facets.length; m++) {
        if (facets[m] !== event.currentTarget) facets[m].open = false;
      }
    });
  }
})();
