// Extra buttons that page groups add to the generic screens, by resource name.
export const hooks = { list: {}, detail: {} };
