// This group's pages arrive with their subsystems; until then it registers nothing.
export function register() {}
