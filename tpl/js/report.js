// The template's own start-up. The report itself is drawn by the script that
// the program builds for each URL: the desktop window runs it once the page has
// loaded; when the page is served over http by `vantorial-cli serve`, this file
// fetches that script from the server and runs it, on every load.
(function () {
  'use strict';

  function currentPage() {
    var query = window.location.search.substring(1).split('&');
    for (var i = 0; i < query.length; i++) {
      var eq = query[i].indexOf('=');
      if (eq > 0 && query[i].substring(0, eq).toLowerCase() === 'page') return query[i].substring(eq + 1);
    }
    return '';
  }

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

  // Marks the menu entry of the page shown.
  var page = currentPage();
  if (/^[0-9]+$/.test(page)) {
    var link = document.getElementById('page-' + page);
    if (link && link.parentNode) link.parentNode.classList.add('active');
  }

  function showError(title, detail) {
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
    var main = document.getElementById('main-content');
    main.insertBefore(box, main.firstChild);
    document.body.setAttribute('data-report', 'error');
  }

  if (window.location.protocol !== 'http:' && window.location.protocol !== 'https:') return;

  document.body.classList.add('report-loading');
  fetch('/statistics' + window.location.search, { cache: 'no-store' })
    .then(function (response) {
      return response.text().then(function (text) {
        return { ok: response.ok, status: response.status, text: text };
      });
    })
    .then(function (result) {
      document.body.classList.remove('report-loading');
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
      document.body.classList.remove('report-loading');
      showError('The report server could not be reached', String(e));
    });
})();
