// Stands in for zod's catalogue of message languages in the views' bundle: English only.
export { default as en } from 'zod/v4/locales/en.js';
