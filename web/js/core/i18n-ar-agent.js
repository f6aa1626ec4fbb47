// Arabic for the assistant's dock, live steps and approvals; their phrases come with the assistant.
export const PHRASES = {};
