/** An on/off row: the label at the left, a track with a thumb at the right. */
export function Switch({ label, checked, onChange, className = 'px-4 py-3' }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      className={`flex w-full items-center justify-between gap-3 text-left text-[14px] focus-visible:outline focus-visible:outline-2 focus-visible:outline-accent ${className}`}
      onClick={() => onChange(!checked)}
    >
      <span>{label}</span>
      <span
        aria-hidden="true"
        className={`relative h-[26px] w-[44px] shrink-0 rounded-full transition-colors ${checked ? 'bg-accent' : 'bg-sunk'}`}
      >
        <span
          className="shadow-lift absolute top-[3px] h-5 w-5 rounded-full bg-surface transition-[left] duration-200"
          style={{ left: checked ? 21 : 3 }}
        />
      </span>
    </button>
  );
}
