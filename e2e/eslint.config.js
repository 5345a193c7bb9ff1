import js from '@eslint/js';
import globals from 'globals';

// Tests run code in the page too (page.evaluate), so both sets of globals hold.
export default [
  js.configs.recommended,
  {
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
