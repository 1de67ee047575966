// Lint rules for the extension payload; run from the repository's root with -c.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ...js.configs.recommended, files: ['extensionfiles/**/*.js'] },
  {
    files: ['extensionfiles/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser, ...globals.webextensions, ...globals.serviceworker },
    },
    rules: {
      'no-unused-vars': ['error', { args: 'none' }],
      'no-eval': 'error',
      'no-implied-eval': 'error',
    },
  },
  {
    files: ['extensionfiles/**/*-content.js', 'extensionfiles/**/content-script.js'],
    languageOptions: { sourceType: 'script' },
  },
];
