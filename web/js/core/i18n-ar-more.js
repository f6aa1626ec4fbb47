// Arabic phrases that later pages add with their screens.
export const PHRASES = {};
