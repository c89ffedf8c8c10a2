// The Scribolant mark and name, drawn in the page itself rather than as an
// image, so the name is set in the page's shipped font (an SVG shown as an
// image reaches no font of the page, only the machine's).
export function Logo({ width, label = 'Scribolant' }: { width: number; label?: string }) {
  return (
    <svg role="img" aria-label={label} width={width} height={(width * 44) / 177} viewBox="0 0 177 44" style={{ display: 'block' }}>
      <rect x="2" y="4" width="36" height="36" rx="8" fill="#1E807A" />
      <path d="M12 16 h16 M12 22 h16 M12 28 h10" stroke="#FFFFFF" strokeWidth="3" strokeLinecap="round" />
      <text x="46" y="30" fontSize="20" fontWeight="600" fill="#1E1E2C" aria-hidden="true">
        Scribolant
      </text>
    </svg>
  );
}
