// The template's own start-up. The report itself is drawn by the script that
// the program builds for each URL: the desktop window runs it once the page has
// loaded or its address has changed; when the page is served over http by
// `vantorial-cli serve`, this file fetches that script from the server and runs
// it. A click changes the address with history.pushState and draws the new
// page in the living document (`reportNavigate`), so the libraries are loaded
// and parsed once per visit, not once per click.
(function () {
  'use strict';

  // The menu: one entry per row of the page table, under its group's heading,
  // before the entry that leaves the report. An entry that waits for a column
  // of the log stays hidden until the page builder shows it.
  function buildMenu() {
    var menu = document.getElementById('sidebar-menu');
    var pages = window.reportPages && window.reportPages.pages;
    if (!menu || !pages) return;
    var end = menu.querySelector('.menu-separator');
    var group = null;
    pages.forEach(function (p) {
      if (p.menuGroup !== group) {
        group = p.menuGroup;
        var heading = document.createElement('li');
        heading.className = 'menu-heading';
        heading.textContent = group;
        menu.insertBefore(heading, end);
      }
      var item = document.createElement('li');
      item.id = p.menuId;
      if (p.showsWith) item.style.display = 'none';
      var link = document.createElement('a');
      link.href = '#';
      link.className = 'page-link';
      link.id = 'page-' + p.number;
      var icon = document.createElement('i');
      icon.className = 'fa-solid ' + p.icon + ' fa-fw';
      var title = document.createElement('span');
      title.textContent = p.title;
      link.appendChild(icon);
      link.appendChild(title);
      item.appendChild(link);
      menu.insertBefore(item, end);
    });
  }
  buildMenu();

  function currentPage() {
    var query = window.location.search.substring(1).split('&');
    for (var i = 0; i < query.length; i++) {
      var eq = query[i].indexOf('=');
      if (eq > 0 && query[i].substring(0, eq).toLowerCase() === 'page') return query[i].substring(eq + 1);
    }
    return '';
  }

  // Marks the menu entry of the page shown.
  function markMenu() {
    var page = currentPage();
    Array.prototype.forEach.call(document.querySelectorAll('#sidebar-menu li.active'), function (li) {
      li.classList.remove('active');
    });
    if (!/^[0-9]+$/.test(page)) return;
    var link = document.getElementById('page-' + page);
    if (link && link.parentNode) link.parentNode.classList.add('active');
  }
  markMenu();

  function showError(title, detail) {
    hideProgress();
    var box = document.createElement('div');
    box.className = 'col-lg-12';
    box.id = 'report-error';
    var alert = document.createElement('div');
    alert.className = 'alert alert-danger';
    var strong = document.createElement('strong');
    strong.textContent = title;
    var pre = document.createElement('pre');
    pre.className = 'report-error-detail';
    pre.textContent = detail;
    alert.appendChild(strong);
    alert.appendChild(pre);
    box.appendChild(alert);
    var old = document.getElementById('report-error');
    if (old) old.parentNode.removeChild(old);
    var main = document.getElementById('main-content');
    main.insertBefore(box, main.firstChild);
    document.body.setAttribute('data-report', 'error');
  }

  // A page that takes longer than this shows that it is coming.
  var progressDelayMs = 300;
  var progressTimer = null;
  function showProgress() {
    clearTimeout(progressTimer);
    progressTimer = setTimeout(function () { document.body.classList.add('report-loading'); }, progressDelayMs);
  }
  function hideProgress() {
    clearTimeout(progressTimer);
    progressTimer = null;
    document.body.classList.remove('report-loading');
  }

  // Clears what the previous page drew, so that the next page's script starts
  // from the template as a fresh load would: charts and tables released, the
  // panels, filter tags and title gone (the page script sets the date picker
  // up afresh, which drops the old one). The page stays alive: its libraries
  // are parsed once, not on every click.
  function reportBegin() {
    if (window.Chart && Chart.getChart) {
      Array.prototype.forEach.call(document.querySelectorAll('canvas'), function (canvas) {
        var chart = Chart.getChart(canvas);
        if (chart) chart.destroy();
      });
    }
    if (window.jQuery) {
      var $ = window.jQuery;
      // The page's own handlers first: releasing a table shows its hidden
      // columns and puts its rows back, which would draw a chart of the page
      // that is going. Released with its elements removed: the panels go anyway.
      if ($.fn.dataTable) {
        $.fn.dataTable.tables().forEach(function (t) {
          $(t).off('.report');
          $(t).DataTable().destroy(true);
        });
      }
      $('#main-content').empty();
      $('#content-title').empty();
    }
    markMenu();
    document.body.setAttribute('data-report', 'loading');
    showProgress();
  }
  window.reportBegin = reportBegin;
  // The page script's last step calls this once the page is drawn.
  window.reportDrawn = hideProgress;

  var served = window.location.protocol === 'http:' || window.location.protocol === 'https:';
  var pending = null;
  var generation = 0;

  // Fetches the script of the URL shown and runs it; a later navigation makes
  // an earlier answer void.
  function render() {
    var mine = ++generation;
    if (pending) pending.abort();
    pending = new AbortController();
    reportBegin();
    fetch('/statistics' + window.location.search, { cache: 'no-store', signal: pending.signal })
      .then(function (response) {
        return response.text().then(function (text) {
          return { ok: response.ok, status: response.status, text: text };
        });
      })
      .then(function (result) {
        if (mine !== generation) return;
        pending = null;
        if (!result.ok) {
          showError('The report could not be built (status ' + result.status + ')', result.text);
          return;
        }
        try {
          // Global scope, as the desktop window runs it: the page script's
          // functions become properties of the window.
          (0, eval)(result.text);
        } catch (e) {
          showError('The report script failed', String(e && e.stack ? e.stack : e));
          throw e;
        }
      }, function (e) {
        if (mine !== generation || (e && e.name === 'AbortError')) return;
        pending = null;
        showError('The report server could not be reached',
          'The page cannot get its figures from ' + window.location.host +
          '. Is vantorial-cli serve still running? (' + String(e) + ')');
      });
  }

  function pageOf(url) {
    var at = url.indexOf('?');
    if (at < 0) return '';
    var items = url.substring(at + 1).split('#')[0].split('&');
    for (var i = 0; i < items.length; i++) {
      var eq = items[i].indexOf('=');
      if (eq > 0 && items[i].substring(0, eq).toLowerCase() === 'page') return items[i].substring(eq + 1);
    }
    return '';
  }

  // Shows the report page of `url` without loading the document again: the
  // address changes (so back, forward, reload and links keep working) and the
  // new page's script runs in the living page. Served, the page fetches that
  // script; in the desktop window the window sees the address change and runs
  // it. Leaving the report, and a URL on another document, are real loads.
  function navigate(url) {
    var target;
    try {
      target = new URL(url, window.location.href);
    } catch (e) {
      window.location.href = url;
      return;
    }
    var here = window.location;
    if (target.origin !== here.origin || target.pathname !== here.pathname || pageOf(target.href) === '0' ||
        (!served && target.href === here.href)) {
      window.location.href = url;
      return;
    }
    window.history.pushState(null, '', target.href);
    if (served) render();
    else reportBegin();
  }
  window.reportNavigate = navigate;

  window.addEventListener('popstate', function () {
    if (pageOf(window.location.href) === '0') {
      window.location.reload();
      return;
    }
    if (served) render();
    else reportBegin();
  });

  if (!served) return;
  render();
})();
