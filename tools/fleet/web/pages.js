// The dashboard's pages: one row each. `match` tells whether a location
// (the part after "#") is the page's; `nav` puts it in the top bar with its
// title; `load` brings its module, whose render(view, location) draws it
// into the main element and returns a function that tidies up when the
// person leaves the page. A new page is a module beside this one and a row
// here.
export const pages = [
  {
    id: 'fleet',
    title: 'Fleet',
    href: '#/',
    nav: true,
    match: (loc) => loc === '/' || loc === '',
    load: () => import('./fleet.js'),
  },
  {
    id: 'module',
    title: 'Module',
    nav: false,
    match: (loc) => loc.startsWith('/module/'),
    load: () => import('./module.js'),
  },
];
