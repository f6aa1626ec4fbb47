// Holder through which core modules reach the app object without importing each other in a circle.
export const shared = { Vuo: null };
