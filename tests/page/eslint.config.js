// Lint rules for the page set; run from the repository's root with -c.
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ...js.configs.recommended, files: ['frontend/pages/**/*.js'] },
  {
    files: ['frontend/pages/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: {
      'no-unused-vars': ['error', { args: 'none' }],
      'no-eval': 'error',
      'no-implied-eval': 'error',
    },
  },
];
