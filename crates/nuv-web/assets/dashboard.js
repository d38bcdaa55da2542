(function () {
  'use strict';
  var rootMeta = document.querySelector('meta[name="nuv-root"]');
  var path = window.location.pathname;
  var base = path.slice(0, path.lastIndexOf('/') + 1) + (rootMeta ? rootMeta.getAttribute('content') : '');

  function relativeTimes() {
    var times = document.querySelectorAll('time[data-relative]');
    for (var i = 0; i < times.length; i++) {
      var seconds = Math.max(0, (Date.now() - Date.parse(times[i].getAttribute('datetime'))) / 1000);
      if (!isFinite(seconds)) continue;
      var text;
      if (seconds < 60) text = 'just now';
      else if (seconds < 3600) text = Math.floor(seconds / 60) + ' min ago';
      else if (seconds < 86400) text = Math.floor(seconds / 3600) + ' h ago';
      else text = Math.floor(seconds / 86400) + ' d ago';
      times[i].textContent = text;
    }
  }
  relativeTimes();
  setInterval(relativeTimes, 30000);

  var search = document.getElementById('search');
  if (search) {
    window.addEventListener('keydown', function (event) {
      // A "/" typed into another field (the model page's column filter) is that field's text.
      var at = document.activeElement;
      var typing = at && (at.tagName === 'INPUT' || at.tagName === 'TEXTAREA' || at.tagName === 'SELECT' || at.isContentEditable);
      if (event.key === '/' && at !== search && !typing) {
        event.preventDefault();
        search.focus();
      }
    });
    search.addEventListener('keydown', function (event) {
      if (event.key !== 'Enter') return;
      var value = search.value.trim();
      if (value === '') return;
      window.location.href = base + 'lineage#q=' + encodeURIComponent(value);
    });
  }

  function element(tag, className, text) {
    var made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function banner(run) {
    var section = element('section', 'card live-banner');
    section.setAttribute('data-run', String(run.run_id || ''));
    var dot = element('span', 'live-dot');
    dot.setAttribute('aria-hidden', 'true');
    section.appendChild(dot);
    var text = element('div', 'live-text');
    var head = element('span', 'live-head');
    head.appendChild(element('strong', '', 'Run probably in progress'));
    var inferred = element('span', 'live-inferred', 'inferred');
    inferred.title = String(run.note || '');
    head.appendChild(inferred);
    text.appendChild(head);
    var detail = element('span', 'muted');
    detail.appendChild(element('code', '', run.command ? String(run.command) : 'a run'));
    detail.appendChild(document.createTextNode(' \u00b7 run '));
    detail.appendChild(element('span', 'mono', String(run.run_id || '').slice(0, 8)));
    var counts = ' \u00b7 ' + run.finished + ' of ' + run.nodes + ' nodes finished \u00b7 ' + run.running +
      ' probably running';
    if (run.failed) counts += ' \u00b7 ' + run.failed + ' failed';
    detail.appendChild(document.createTextNode(counts));
    text.appendChild(detail);
    section.appendChild(text);
    var go = element('a', 'live-go', 'Watch live on the DAG \u2192');
    go.href = base + String(run.href || '');
    section.appendChild(go);
    var page = element('a', 'live-run', 'Run page');
    page.href = base + String(run.run_href || '');
    section.appendChild(page);
    return section;
  }

  function bannersText(nodes) {
    var lines = [];
    for (var i = 0; i < nodes.length; i++) lines.push(nodes[i].textContent);
    return lines.join('\n');
  }

  var slot = document.getElementById('nuv-live');
  if (slot) {
    var drawn = bannersText(slot.children);
    setInterval(function () {
      fetch(base + 'api/runs/live', { cache: 'no-store' }).then(function (response) {
        return response.json();
      }).then(function (answer) {
        var runs = (answer && answer.runs) || [];
        var made = [];
        for (var i = 0; i < runs.length; i++) made.push(banner(runs[i]));
        var text = bannersText(made);
        if (text === drawn) return;
        drawn = text;
        while (slot.firstChild) slot.removeChild(slot.firstChild);
        for (var j = 0; j < made.length; j++) slot.appendChild(made[j]);
      }).catch(function () {});
    }, 3000);
  }

  var generationMeta = document.querySelector('meta[name="nuv-generation"]');
  if (generationMeta) {
    var generation = Number(generationMeta.getAttribute('content'));
    setInterval(function () {
      fetch(base + 'api/version', { cache: 'no-store' }).then(function (response) {
        return response.json();
      }).then(function (answer) {
        if (!answer || answer.generation === generation) return;
        if (typeof window.nuvHoldReload === 'function' && window.nuvHoldReload() === true) {
          window.nuvReloadPending = true;
          return;
        }
        window.location.reload();
      }).catch(function () {});
    }, 2000);
  }
})();
