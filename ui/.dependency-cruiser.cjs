// Import boundaries of the interface. ui/src is laid out in four layers, each
// importing only from its own layer or a lower one:
//   core   - bridge, persistence, preferences, i18n, theme, window, shared components
//   domain - each domain's stores and pure logic
//   panels - the components of each domain
//   app    - start-up, layout, title bar, the events hub's wiring, hotkey actions
// and no module may take part in an import circle (type-only imports count).
const below = {
  core: [],
  domain: ['core'],
  panels: ['core', 'domain'],
  app: ['core', 'domain', 'panels'],
};
const layers = Object.keys(below);

module.exports = {
  forbidden: [
    {
      name: 'no-circular',
      severity: 'error',
      comment: 'An import circle ties modules together so neither can be loaded, tested or moved alone.',
      from: {},
      to: { circular: true },
    },
    ...layers.map((layer) => ({
      name: `no-upward-from-${layer}`,
      severity: 'error',
      comment: `${layer} may import only from ${[layer, ...below[layer]].join(', ')}.`,
      from: { path: `^src/${layer}/` },
      to: { path: `^src/(?!(?:${[layer, ...below[layer]].join('|')})/)` },
    })),
    {
      name: 'no-file-outside-layers',
      severity: 'error',
      comment: 'Every module under src/ belongs to one of the layers.',
      from: { path: '^src/', pathNot: `^src/(?:${layers.join('|')})/` },
      to: {},
    },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    exclude: { path: 'node_modules' },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: 'tsconfig.json' },
    enhancedResolveOptions: { extensions: ['.ts', '.tsx', '.js', '.css'] },
  },
};
