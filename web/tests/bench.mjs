export const benchTests = [];
