// What the core removed from a job before it leaves the device, in words.
const WORDS = {
  secret: ['password or key', 'passwords or keys'],
  email: ['email address', 'email addresses'],
  card: ['card number', 'card numbers'],
  iban: ['bank account', 'bank accounts'],
  phone: ['phone number', 'phone numbers'],
};

/** "1 email address, 2 phone numbers"; empty without redactions. */
export function redactionSummary(redactions) {
  return (redactions ?? [])
    .map(({ kind, count }) => {
      const words = WORDS[kind] ?? [kind, kind];
      return `${count} ${count > 1 ? words[1] : words[0]}`;
    })
    .join(', ');
}
